// Failures of consistent reading: a file locked or changed while read, a snapshot that
// cannot be made, a copy-on-write chunk that cannot be kept.
#pragma once

#include "base/errors.h"

namespace vtx {

class ELFSException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class ELFSFileModified : public ELFSException {
 public:
  using ELFSException::ELFSException;
};
class EVtxFdException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class ECOWChunk : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class EFileSnapshot : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class EFileSnapshotBusy : public EFileSnapshot {
 public:
  using EFileSnapshot::EFileSnapshot;
};

}  // namespace vtx
