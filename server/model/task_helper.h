// The task list of one station with a cursor, as the settings editor and the catalog use it.
// The list is kept sorted: the default task first, the others by name.
#pragma once

#include <string>
#include <string_view>

#include "server/model/task_model.h"

namespace vtx {

class TTaskHelper {
 public:
  // IndexOfKind kinds.
  static constexpr int kindBackupOnShutdown = 0;
  static constexpr int kindDefault = 1;

  // Takes the list, sorts and checks it, and makes the first task current. When two tasks
  // share a name the list is emptied and ETaskHelperDuplicate passes on.
  void Assign(TTaskList list);
  const TTaskList& Tasks() const { return tasks_; }

  void First() { index_ = 0; }
  void Next() { ++index_; }
  bool Eof() const { return index_ > Count() - 1; }
  int Count() const { return static_cast<int>(tasks_.size()); }
  int Index() const { return index_; }
  void SetIndex(int index);  // ETaskHelperRange outside 0 … Count() - 1

  // The current task; every one of these raises ETaskHelperRange without one.
  TTask Current() const;
  bool IsDefault() const;
  std::string DisplayName() const;  // the name, plus "<DOMYŚLNE>" for the default task

  // Display names, the default task first, the others in list order, as comma text.
  std::string NamesCommaText() const;

  // The index of the task named `name` (the default marker ignored, without regard to case),
  // or -1. The current index does not change.
  int IndexOf(std::string_view name) const;
  bool Exists(std::string_view name) const { return IndexOf(name) >= 0; }

  // Appends a new task (the name with "<DOMYŚLNE>" makes it the default task) and makes it
  // current. ETaskHelperDuplicate when the name is taken; ETaskHelperException for a name
  // that is not a task name.
  void Add(std::string_view name);
  // Stores `task` over the current task and makes it current again after sorting.
  void Put(const TTask& task);
  // Renames the current task; "<DOMYŚLNE>" in `name` makes it the default task.
  void Rename(std::string_view name);
  // Stores `task` over the current task, keeping the current name, default flag and identity.
  void PutKeepIdentity(const TTask& task);
  // Removes the current task; the first task becomes current (and default, when the removed
  // one was).
  void DeleteCurrent();

  // kindBackupOnShutdown: the first task with BackOnShutdown >= 1; kindDefault: the first
  // default task; -1 when there is none or for any other kind.
  int IndexOfKind(int kind) const;
  TTask FirstOfKind(int kind) const;  // ETaskHelperNotFound when there is none

  // ETaskHelperDuplicate when two tasks share a name (without regard to case).
  void CheckDuplicates() const;
  void Sort();

 private:
  void CheckIndex() const;
  void CheckFreeName(std::string_view name, int except_index, std::string_view shown) const;
  void MakeOnlyDefault(int index);
  void StoreAndFollow(TTask task);

  TTaskList tasks_;
  int index_ = -1;
};

}  // namespace vtx
