// Small system helpers of both programs: whether the program may ask its user anything, the
// questions themselves, the kind of disk a path lies on, and temporary files.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vtx {

// Buttons and answers of a question, in the numbers the callers have always used.
inline constexpr int MB_OK = 0x0;
inline constexpr int MB_OKCANCEL = 0x1;
inline constexpr int MB_YESNOCANCEL = 0x3;
inline constexpr int MB_YESNO = 0x4;
inline constexpr int MB_ICONERROR = 0x10;
inline constexpr int MB_ICONQUESTION = 0x20;
inline constexpr int MB_ICONWARNING = 0x30;
inline constexpr int MB_ICONINFORMATION = 0x40;
inline constexpr int MB_DEFBUTTON2 = 0x100;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// True when the program runs for a person (application mode), false as a service. Starts
// false; the program's start sets it. Safe from any thread.
bool IsInteractive();

// The value of an environment variable of this process; nothing when it is not set.
std::optional<std::string> EnvironmentValue(const std::string& name);
void SetInteractive(bool interactive);

// Whoever can put a question to the user (the web console).
class QuestionHandler {
 public:
  virtual ~QuestionHandler() = default;
  virtual int Ask(const std::string& text, const std::string& caption, int buttons) = 0;
};

// The handler for questions of every thread; nullptr removes it.
void SetQuestionHandler(std::shared_ptr<QuestionHandler> handler);

// A handler for the questions of the current thread while the object lives (the console of
// the user who started the operation); it takes precedence over the process-wide one.
class ScopedQuestionHandler {
 public:
  explicit ScopedQuestionHandler(std::shared_ptr<QuestionHandler> handler);
  ~ScopedQuestionHandler();
  ScopedQuestionHandler(const ScopedQuestionHandler&) = delete;
  ScopedQuestionHandler& operator=(const ScopedQuestionHandler&) = delete;

 private:
  std::shared_ptr<QuestionHandler> previous_;
};

// The user's answer; 0 in service mode or when nobody can be asked (so no answer equals Yes
// or OK).
int AskQuestion(const std::string& text, const std::string& caption, int buttons);

// True when the path lies on a local disk file system; false for network and FUSE file
// systems, pseudo file systems, optical discs, and when the path cannot be examined.
bool IsLocalDisk(const std::string& path);
bool IsLocalFileSystemType(long statfs_type);

// The processors this process may run on (its affinity mask, which a service unit or taskset
// may narrow), at least 1.
unsigned UsableProcessorCount();

// $TMPDIR, or /tmp when it is not set; without a trailing "/".
std::string TemporaryFolder();

// Creates a new empty file "<folder>/<prefix>XXXXXX" readable by the owner only and answers
// its path. Raises EOSError when it cannot.
std::string CreateTemporaryFile(const std::string& folder, const std::string& prefix);

}  // namespace vtx
