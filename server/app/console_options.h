// The console's page "Ustawienia", "Opcje podstawowe": the server-wide options of the SETTINGS
// row, each written at once; the console's administrator password; and the change of the
// archive store's main folder, whose archives can follow it to the new place as a long
// operation of the console.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/durable_move.h"
#include "server/app/console_operations.h"
#include "server/app/console_password.h"
#include "server/app/console_sessions.h"
#include "server/catalog/catalog_layer.h"
#include "server/net/worker_peer.h"
#include "server/retention/archive_registry.h"
#include "server/retention/replication_runs.h"

namespace vtx {

// What the options page needs of the rest of the server.
struct ConsoleOptionsHooks {
  // The transfer counter's read limit in megabits per second; 0: none.
  std::function<void(int64_t megabits)> apply_speed_limit;
  // The limit the transfer counter applies now, in bytes per second (0: none).
  std::function<int64_t()> applied_speed_limit;
  // Stores the console password's hash (empty: no password).
  std::function<void(const std::string& hash)> write_password_hash;
  // The archives that backups, restores and merges of this server have open.
  std::shared_ptr<ArchiveRegistry> archives;
  // Why the store's archives cannot be moved now (a backup or a replication runs); empty when
  // nothing stands in the way.
  std::function<std::string()> store_busy;
};

inline constexpr int32_t kMinLogRecords = 100;
inline constexpr int32_t kMaxLogRecords = 10'000'000;
inline constexpr int32_t kMinSpeedLimit = 1;
inline constexpr int32_t kMaxSpeedLimit = 100'000;
inline constexpr size_t kMaxConsolePasswordLength = 260;
inline constexpr char kStoreMoveKind[] = "store-move";

// {"store", "dont_close_if_active", "max_log_records", "speed_limit_enabled",
// "speed_limit_value", "password_set", "speed_limit_applied" (bytes per second; null when the
// hook is missing)}
nlohmann::json OptionsView(TVTXDBAbstractionLayer& db, bool password_set,
                           const ConsoleOptionsHooks& hooks);

// Writes the options the body names (the keys of OptionsView but the store and the password);
// every value is checked before any is written. A change of the speed limit is applied at once.
nlohmann::json SaveOptions(TVTXDBAbstractionLayer& db, const nlohmann::json& body,
                           const ConsoleOptionsHooks& hooks);

// {"current", "password", "repeat"} sets or changes the password, {"current", "clear": true}
// removes it. While a password is set, the current one must be given; a wrong one counts
// against the address as a wrong sign-in does, and is not even looked at while it waits.
nlohmann::json ChangeConsolePassword(const nlohmann::json& body, const std::string& stored_hash,
                                     SignInGuard& guard, const std::string& address,
                                     const ConsoleOptionsHooks& hooks,
                                     int iterations = kConsolePasswordIterations);

// {"path", "move"}: stores the typed absolute folder as the store (created when missing).
// When it is another folder than the former one and the former holds station folders and
// "move" is not given, nothing is stored and the answer is the question to ask
// ({"ask": {"title", "text"}}); with "move": true the archives go to the new folder as an
// operation ({"operation": status}), refused before anything is stored while the store is busy.
// The change goes into the log, and so does the move's end (through a catalog object of the
// move's own from `catalogs`).
using OptionsCatalogs = std::function<std::unique_ptr<TVTXDBAbstractionLayer>()>;
nlohmann::json ChangeStore(TVTXDBAbstractionLayer& db, const nlohmann::json& body,
                           ConsoleOperations& operations, const ConsoleOptionsHooks& hooks,
                           const OptionsCatalogs& catalogs);

// Moves the archives of every station folder under `from_root` to the same station folder
// under `to_root`; stops at the first archive that cannot be moved (in use, a file of that
// name already there, a failure of the disk) and when the operation is stopped. Answers
// {"moved", "left", "problems", "stopped"}.
struct StoreMove {
  std::string from_root;
  std::string to_root;
  std::shared_ptr<ArchiveRegistry> archives;  // none: no other work to look out for
  bool always_copy = false;                   // as between two file systems (tests)
  std::function<void(size_t moved)> on_moved = {};
  OptionsCatalogs catalogs =
      {};  // where the end is logged; none: not logged  // after each archive (tests stop there)
};
nlohmann::json MoveStoreArchives(const StoreMove& move, OperationProgress& progress);

// The text of what keeps the store busy: a backup of a station, a replication; empty if none.
std::string StoreBusyReason(const TWorkerPeerList& peers, ReplicationRuns& replications);

}  // namespace vtx
