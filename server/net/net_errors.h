// Failures of the server's network core: framing and validation of received packets, refused
// state changes of a worker peer, lookups of stations that are not connected, the transfer
// counter's set-up, and the socket layer underneath.
#pragma once

#include <string>

#include "base/errors.h"
#include "platform/socket.h"

namespace vtx {

// Framing and validation failures; always code 5000, and the connection is closed.
class EVTXPacketInvalid : public EVTXException {
 public:
  explicit EVTXPacketInvalid(const std::string& text) : EVTXException(5000, text) {}
};

class EVTXBackupTask : public EVTXException {
 public:
  using EVTXException::EVTXException;
};

class EVTXWorkerPeer : public EVTXException {
 public:
  using EVTXException::EVTXException;
};

class EVTXResponseException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

class ETransfCounter : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

class EWPLPeerNotExists : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

// A socket failed; Error() is the errno value.
class ESocketError : public ENetworkError {
 public:
  using ENetworkError::ENetworkError;
  // The peer aborted or reset the connection.
  bool ConnectionDropped() const;
};

// The other side closed the connection in an orderly way, or this side already closed it.
class EConnectionClosed : public EVTXBase {
 public:
  EConnectionClosed() : EVTXBase("Połączenie zostało zamknięte.") {}
};

}  // namespace vtx
