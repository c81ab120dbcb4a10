// Failures of the packet protocol: a damaged or oversized packet, an item of the wrong kind.
#pragma once

#include "base/errors.h"

namespace vtx {

class EKTPException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class EKTPInvalidParameter : public EKTPException {
 public:
  using EKTPException::EKTPException;
};

}  // namespace vtx
