/*
 * Keeps the tasks of one station in a sorted vector and edits them through a cursor. Add and
 * Rename turn the text typed by the user into an upper-case name and a default flag; Add and Put
 * then check the name and hand the task to StoreAndFollow, which stores it, clears other default
 * flags, sorts and finds the task again by name. That search relies on names being unique, so the
 * checks must come before the store. They also mean that a refused name leaves the list as it was.
 */
#include "server/model/task_helper.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/comma_text.h"
#include "base/text_format.h"
#include "server/model/task_names.h"
#include "server/model/task_terms.h"

namespace vtx {

namespace {

constexpr char kTaskExists[] = "Zadanie %S już istnieje.";
constexpr char kTaskRepeated[] = "Zadanie o nazwie %S istnieje w większej liczbie egzemplarzy.";

std::string DisplayNameOf(const TTask& task) {
  return task.TaskDefault ? task.TaskName + std::string(DefaultTaskMarker) : task.TaskName;
}

// Names reach archive file names, so only proper task names are stored from the editor.
void CheckTaskName(std::string_view name) {
  if (name.empty()) throw ETaskHelperException("Nazwa zadania nie może być pusta.");
  if (!IsValidTaskName(name)) {
    throw ETaskHelperException(FormatText("Niewłaściwa nazwa zadania: \"%S\".", {name}));
  }
}

// The name decides only between tasks with equal flags, which keeps the order consistent even
// while an incoming list holds two defaults.
bool SortsBefore(const TTask& a, const TTask& b) {
  if (a.TaskDefault != b.TaskDefault) return a.TaskDefault;
  return CompareNames(a.TaskName, b.TaskName) < 0;
}

}  // namespace

void TTaskHelper::Assign(TTaskList list) {
  tasks_ = std::move(list);
  Sort();
  try {
    CheckDuplicates();
  } catch (...) {
    // The new list is already in place when the check fails, so it is dropped; the former list is
    // gone too. Index 0 with no tasks counts as no current task.
    tasks_.clear();
    index_ = 0;
    throw;
  }
  index_ = 0;
}

void TTaskHelper::SetIndex(int index) {
  if (index < 0 || index >= Count()) throw ETaskHelperRange();
  index_ = index;
}

void TTaskHelper::CheckIndex() const {
  // The cursor is -1 before the first Assign and may equal Count() after Next has passed the last
  // task.
  if (index_ < 0 || index_ >= Count()) throw ETaskHelperRange();
}

TTask TTaskHelper::Current() const {
  CheckIndex();
  return tasks_[index_];
}

bool TTaskHelper::IsDefault() const {
  CheckIndex();
  return tasks_[index_].TaskDefault;
}

std::string TTaskHelper::DisplayName() const {
  CheckIndex();
  return DisplayNameOf(tasks_[index_]);
}

std::string TTaskHelper::NamesCommaText() const {
  std::vector<std::string> names;
  const int default_index = IndexOfKind(kindDefault);
  if (default_index >= 0) names.push_back(DisplayNameOf(tasks_[default_index]));
  for (int i = 0; i < Count(); ++i) {
    if (i != default_index) names.push_back(DisplayNameOf(tasks_[i]));
  }
  return WriteCommaText(names);
}

int TTaskHelper::IndexOf(std::string_view name) const {
  const std::string wanted = StripDefaultMarker(name);
  for (int i = 0; i < Count(); ++i) {
    if (SameName(tasks_[i].TaskName, wanted)) return i;
  }
  return -1;
}

// A task may keep its own name, so its index is passed as except_index; -1 exempts nobody. The
// text in shown goes into the message only.
void TTaskHelper::CheckFreeName(std::string_view name, int except_index,
                                std::string_view shown) const {
  const int found = IndexOf(name);
  if (found >= 0 && found != except_index) {
    throw ETaskHelperDuplicate(FormatText(kTaskExists, {shown}));
  }
}

void TTaskHelper::MakeOnlyDefault(int index) {
  for (int i = 0; i < Count(); ++i) {
    if (i != index) tasks_[i].TaskDefault = false;
  }
}

// The task is taken by value because Add passes an element of tasks_ itself. Its name is copied
// before the move, as sorting may change the index and the name is then the way back to the task.
void TTaskHelper::StoreAndFollow(TTask task) {
  const std::string name = task.TaskName;
  tasks_[index_] = std::move(task);
  if (tasks_[index_].TaskDefault) MakeOnlyDefault(index_);
  Sort();
  index_ = IndexOf(name);
}

void TTaskHelper::Add(std::string_view name) {
  const std::string clean = UpperName(StripDefaultMarker(name));
  CheckTaskName(clean);
  CheckFreeName(clean, -1, clean);
  TTask task;
  task.TaskName = clean;
  task.TaskDefault = HasDefaultMarker(name);
  task.LastTerm = NewTaskIdentity(tasks_);
  task.NextTerm = NewTaskNextTerm;
  tasks_.push_back(std::move(task));
  // StoreAndFollow writes at the cursor, so the cursor must first point at the appended task.
  index_ = Count() - 1;
  StoreAndFollow(tasks_.back());
}

void TTaskHelper::Put(const TTask& task) {
  CheckIndex();
  CheckTaskName(task.TaskName);
  CheckFreeName(task.TaskName, index_, DisplayNameOf(task));
  StoreAndFollow(task);
}

void TTaskHelper::Rename(std::string_view name) {
  CheckIndex();
  // The edit is made on a copy, so the stored task keeps its old name if Put refuses the new one.
  TTask task = tasks_[index_];
  task.TaskName = UpperName(StripDefaultMarker(name));
  task.TaskDefault = HasDefaultMarker(name);
  Put(task);
}

void TTaskHelper::PutKeepIdentity(const TTask& task) {
  CheckIndex();
  TTask stored = task;
  // Name and default flag are the sort keys; as both stay, neither a new sort nor a name check is
  // needed.
  stored.TaskName = tasks_[index_].TaskName;
  stored.TaskDefault = tasks_[index_].TaskDefault;
  stored.LastTerm = tasks_[index_].LastTerm;
  tasks_[index_] = std::move(stored);
}

void TTaskHelper::DeleteCurrent() {
  CheckIndex();
  const bool was_default = tasks_[index_].TaskDefault;
  tasks_.erase(tasks_.begin() + index_);
  index_ = 0;
  // The first task is already in front, so giving it the flag keeps the list sorted.
  if (was_default && !tasks_.empty()) tasks_.front().TaskDefault = true;
}

int TTaskHelper::IndexOfKind(int kind) const {
  for (int i = 0; i < Count(); ++i) {
    if (kind == kindBackupOnShutdown && tasks_[i].BackOnShutdown >= 1) return i;
    if (kind == kindDefault && tasks_[i].TaskDefault) return i;
  }
  return -1;
}

TTask TTaskHelper::FirstOfKind(int kind) const {
  const int index = IndexOfKind(kind);
  if (index < 0) throw ETaskHelperNotFound();
  return tasks_[index];
}

// Every pair is compared, not only neighbours: a default task sorts first whatever its name,
// so two tasks of one name need not stand side by side.
void TTaskHelper::CheckDuplicates() const {
  std::set<std::string> seen;
  for (const TTask& task : tasks_) {
    // The set holds upper-case names, so "b" and "B" collide; the message shows the later task's
    // name as it was written.
    if (!seen.insert(UpperName(task.TaskName)).second) {
      throw ETaskHelperDuplicate(FormatText(kTaskRepeated, {task.TaskName}));
    }
  }
}

void TTaskHelper::Sort() {
  if (tasks_.size() >= 2) std::sort(tasks_.begin(), tasks_.end(), SortsBefore);
}

}  // namespace vtx
