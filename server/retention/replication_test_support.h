// Helpers of the replication tests: a catalog whose store holds archives of one station's
// tasks, a replication destination beside it, and the log rows of the replicators.
#pragma once

#include <string>
#include <vector>

#include "common/archive/archive_test_support.h"
#include "platform/folder_test_support.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/retention/replicator_task.h"

namespace vtx::testing {

inline constexpr char kStation[] = "BIURO1";

// The bytes of a small valid archive holding one file of `size` bytes of `seed`.
inline std::string ArchiveBytes(size_t size, uint32_t seed) {
  ZipWriterOptions options;
  options.comment.enabled = true;  // the backup comment ends a complete archive
  options.comment.computer_name = kStation;
  std::vector<uint8_t> bytes =
      WriteArchive({MemorySource("home/jan/a.txt", NoiseBytes(size, seed))}, options);
  return std::string(bytes.begin(), bytes.end());
}

class ReplicationCatalog {
 public:
  ReplicationCatalog() : home_(NewCatalog(folder_)), db_(TestEnvironment(home_)) {
    fs::ForceFolders(Store());
    db_.SelectStation(kStation);
    db_.AddStation(kStation);
  }

  std::string Store() const { return folder_ / "store"; }
  std::string Replica() const { return folder_ / "replika"; }
  std::string StoreFolder() const { return Store() + "/" + kStation + ".VTF"; }
  std::string ReplicaFolder() const { return Replica() + "/" + kStation + ".VTF"; }
  TVTXDBAbstractionLayer& Db() { return db_; }
  const std::string& Home() const { return home_; }

  void AddTask(const std::string& name, int32_t rep_remote) {
    db_.SelectStation(kStation);
    TTask task;
    task.TaskName = name;
    task.RepRemote = rep_remote;
    db_.SaveTask(task);
  }
  void SetDestination(const std::string& target, int32_t mode = 1) {
    ReplicationSettings r;
    r.mode = mode;
    r.target = target;
    db_.SetReplication(ReplicationKind::kRemote, r);
  }
  // Writes an archive of the task into the store (folder made as needed); answers its path.
  std::string PutArchive(const std::string& task, const std::string& stamp,
                         const std::string& bytes) {
    fs::ForceFolders(StoreFolder());
    const std::string path = StoreFolder() + "/(" + task + ")" + stamp + ".zip";
    WriteText(path, bytes);
    return path;
  }

  ReplicatorEnvironment Environment() {
    return {
        [home = home_] { return std::make_unique<TVTXDBAbstractionLayer>(TestEnvironment(home)); },
        nullptr,
        {}};
  }
  // Runs one replication of the kind on this thread.
  void Replicate(int32_t kind = kReplicateRemote, ReplicatorRequest request = {},
                 std::stop_token stop = {}) {
    MakeReplicator(kind, Environment(), std::move(request))->Run(stop);
  }

  // "NAME|LEVEL|TEXT" of every log row, in order.
  std::vector<std::string> Logged() {
    auto q = db_.Database().Connection().Prepare("SELECT NAME, LVL, TEXT FROM LOG ORDER BY rowid");
    std::vector<std::string> rows;
    while (q.Step())
      rows.push_back(q.Text(0) + "|" + std::to_string(q.Integer(1)) + "|" + q.Text(2));
    return rows;
  }
  void ClearLog() { db_.Database().Connection().Exec("DELETE FROM LOG"); }

 private:
  TempFolder folder_;
  std::string home_;
  TVTXDBAbstractionLayer db_;
};

}  // namespace vtx::testing
