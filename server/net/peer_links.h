// What a worker peer needs from the outside: its connection, and a catalog access object of
// its own for its station. Both are interfaces so that the registry can be tested without a
// network or a catalog file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "server/model/task_model.h"

namespace vtx {

// One accepted connection, as the peer uses it from any thread.
class IPeerConnection {
 public:
  virtual ~IPeerConnection() = default;
  // Writes all bytes; raises ESocketError, or EConnectionClosed once the connection is closed.
  virtual void Write(std::span<const uint8_t> bytes) = 0;
  // The largest piece written at once.
  virtual size_t SendBufferSize() const = 0;
  // Closes the connection so that its reading thread leaves its loop; any thread may call it.
  virtual void Close() noexcept = 0;
  // The thread that reads the connection.
  virtual std::thread::id ReaderThread() const = 0;
  // Bits per second for both directions; 0 means unlimited.
  virtual void SetThrottle(int64_t bits_per_second) = 0;
};

// A catalog access object with one station selected. It belongs to the thread that created
// it, the connection's reader.
class IStationCatalog {
 public:
  virtual ~IStationCatalog() = default;
  // Selects the station (without regard to case); false when it has no row.
  virtual bool SelectStation(const std::string& name) = 0;
  // Inserts a row with only the name set; the other columns take their defaults.
  virtual void AddStation(const std::string& name) = 0;
  // The selected station's settings, read anew.
  virtual bool Active() = 0;
  virtual bool TimeSync() = 0;
  virtual bool NetworkWarnings() = 0;
  virtual TWorkerSettings WorkerSettings() = 0;
  virtual TSpeedLimit SpeedLimit() = 0;
  // Writes a log event for the selected station.
  virtual void Log(int32_t level, const std::string& text, const std::string& task_name,
                   int32_t extra, int32_t kind) = 0;
};

using StationCatalogFactory = std::function<std::unique_ptr<IStationCatalog>()>;

}  // namespace vtx
