#include "platform/mounter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace vtx {
namespace {

constexpr int kMountTimeoutMs = 60000;
constexpr char kUserPrefix[] = "/USER:";

bool ValidDrive(std::string_view drive) {
  if (drive.size() != 2 || drive[1] != ':') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  return letter >= 'A' && letter <= 'Z';
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

bool HasBlankOrControl(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 32 || c == 127) return true;
  return false;
}

MountResult Failure(int code, std::string text) {
  return MountResult{code, std::move(text)};
}

// /proc/self/mountinfo writes blanks, tabs, newlines and backslashes as octal escapes.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (octal.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// A file of mode 0600 in a fresh private folder, removed with its folder when the object goes.
class PrivateFile {
 public:
  PrivateFile(std::string folder_pattern, const std::string& name, const std::string& content) {
    if (!::mkdtemp(folder_pattern.data())) {
      error_ = errno;
      return;
    }
    folder_ = folder_pattern;
    path_ = folder_ + "/" + name;
    fs::UniqueFd fd = fs::OpenPath(path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd.Valid() || ::fchmod(fd.Get(), 0600) != 0 ||
        ::write(fd.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      error_ = errno ? errno : EIO;
    }
  }
  ~PrivateFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  int Error() const { return error_; }
  const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  int error_ = 0;
};

std::string TemporaryBase() {
  const char* base = ::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

std::string CifsCredentials(std::string_view user, std::string_view password) {
  std::string text;
  size_t slash = user.find('\\');
  if (slash != std::string_view::npos) {
    text += "domain=" + std::string(user.substr(0, slash)) + "\n";
    user.remove_prefix(slash + 1);
  }
  text += "username=" + std::string(user) + "\n";
  text += "password=" + std::string(password) + "\n";
  return text;
}

// The host part of an FTP site ("ftp.example.com:2121/dir" gives "ftp.example.com").
std::string SiteHost(std::string_view site) {
  return std::string(site.substr(0, site.find_first_of(":/")));
}

// The mounting programs end with one code for every failure; that the account may not mount
// at all is told only by their text, and the caller has its own advice for that case.
bool SaysAccountMayNotMount(const std::string& output) {
  return output.find("mount error(1)") != std::string::npos ||
         output.find("only root") != std::string::npos;
}

MountResult RunMountProgram(const ProgramRunner& run, const std::vector<std::string>& argv) {
  try {
    ProgramRun result = run(argv, kMountTimeoutMs);
    if (result.exit_code == 0) return {};
    std::string text = Trim(result.output);
    if (SaysAccountMayNotMount(text)) return Failure(EPERM, text);
    if (text.empty()) text = argv.front() + ": kod zakończenia " + std::to_string(result.exit_code);
    return Failure(result.exit_code, text);
  } catch (const std::exception& error) {
    return Failure(ENOEXEC, error.what());
  }
}

}  // namespace

FtpDrive ParseFtpUseParameter(std::string_view text) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(text)};
  for (std::string field; in >> field;) fields.push_back(field);
  if (fields.empty() || fields[0].empty()) throw EParseError("Brak lokalnej nazwy");
  FtpDrive ftp;
  ftp.drive = UpperCase(fields[0]);
  if (fields.size() > 1) ftp.site = fields[1];
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    if (SameTextNoCase(field.substr(0, sizeof kUserPrefix - 1), kUserPrefix))
      ftp.user = std::string(field.substr(sizeof kUserPrefix - 1));
    else if (ftp.password.empty())
      ftp.password = fields[i];
  }
  return ftp;
}

std::string ShareSource(std::string_view remote) {
  std::string source(remote);
  for (char& c : source)
    if (c == '\\') c = '/';
  while (source.size() > 2 && source.back() == '/') source.pop_back();
  return source;
}

std::string ShellCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(word);
  }
  return line;
}

ProgramRunner RealProgramRunner() {
  return [](const std::vector<std::string>& argv, int timeout_ms) {
    CapturedRun run = RunCaptured(ShellCommandLine(argv), timeout_ms);
    ProgramRun result;
    result.exit_code = run.timed_out ? ETIMEDOUT : run.exit_code;
    result.output = run.output;
    return result;
  };
}

SystemMounter::SystemMounter(std::string mount_root, ProgramRunner run, std::string mount_table)
    : mount_root_(std::move(mount_root)),
      run_(std::move(run)),
      mount_table_(std::move(mount_table)) {}

std::string SystemMounter::MountPoint(std::string_view drive) const {
  if (!ValidDrive(drive)) return {};
  return JoinPath({mount_root_, UpperCase(drive.substr(0, 1))});
}

bool SystemMounter::Mounted(std::string_view drive) const {
  const std::string point = MountPoint(drive);
  return !point.empty() && !MountedSource(point).empty();
}

std::string SystemMounter::FtpLoginFolder(std::string_view drive) const {
  return JoinPath({mount_root_, ".ftp-login-" + UpperCase(drive.substr(0, 1))});
}

std::string SystemMounter::MountedSource(const std::string& mount_point) const {
  std::ifstream table(mount_table_);
  std::string found;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (Unescape(point) != mount_point) continue;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    found = Unescape(source);  // the last mount on the folder is the one in effect
  }
  return found;
}

MountResult SystemMounter::PrepareMountPoint(const std::string& mount_point) {
  if (!MountedSource(mount_point).empty()) {
    MountResult result = RunMountProgram(run_, {"umount", mount_point});
    if (result.code != 0) result = RunMountProgram(run_, {"umount", "-l", mount_point});
    if (result.code != 0) return result;
  }
  if (!fs::ForceFolders(mount_point)) return Failure(errno, SystemErrorText(errno));
  return {};
}

MountResult SystemMounter::MapDrive(std::string_view drive, std::string_view remote,
                                    std::string_view user, std::string_view password) {
  std::string point = MountPoint(drive);
  if (point.empty()) return Failure(EINVAL, "Niepoprawna litera dysku");
  std::string source = ShareSource(remote);
  if (source.size() < 3 || source.substr(0, 2) != "//" || HasControlCharacter(source))
    return Failure(EINVAL, "Niepoprawna ścieżka zasobu sieciowego: " + std::string(remote));
  if (SameTextNoCase(MountedSource(point), source)) return {};
  if (HasControlCharacter(user) || HasControlCharacter(password))
    return Failure(EINVAL, "Niedozwolony znak w nazwie użytkownika lub haśle.");
  MountResult prepared = PrepareMountPoint(point);
  if (prepared.code != 0) return prepared;
  if (user.empty() && password.empty())
    return RunMountProgram(run_, {"mount.cifs", source, point, "-o", "guest"});
  PrivateFile credentials(TemporaryBase() + "/vtx-mount-XXXXXX", "credentials",
                          CifsCredentials(user, password));
  if (credentials.Error() != 0)
    return Failure(credentials.Error(), SystemErrorText(credentials.Error()));
  if (credentials.Path().find(',') != std::string::npos)
    return Failure(EINVAL, "Folder tymczasowy zawiera przecinek: " + credentials.Path());
  return RunMountProgram(run_,
                         {"mount.cifs", source, point, "-o", "credentials=" + credentials.Path()});
}

MountResult SystemMounter::MapFtp(const FtpDrive& ftp) {
  std::string point = MountPoint(ftp.drive);
  if (point.empty()) return Failure(EINVAL, "Niepoprawna litera dysku");
  if (ftp.site.empty() || HasBlankOrControl(ftp.site) ||
      !(std::isalnum(static_cast<unsigned char>(ftp.site[0])) || ftp.site[0] == '['))
    return Failure(EINVAL, "Niepoprawna nazwa serwera FTP: " + ftp.site);
  std::string mounted = UpperCase(MountedSource(point));
  if (!mounted.empty() && mounted.find(UpperCase(ftp.site)) != std::string::npos) return {};
  if (HasBlankOrControl(ftp.user) || HasBlankOrControl(ftp.password))
    return Failure(EINVAL, "Niedozwolony znak w nazwie użytkownika lub haśle.");
  MountResult prepared = PrepareMountPoint(point);
  if (prepared.code != 0) return prepared;
  // curlftpfs keeps reading the login for every new FTP connection, so it stays (0600, in a
  // 0700 folder) while the drive is mounted and is replaced at the next mapping.
  std::string login_folder = FtpLoginFolder(ftp.drive);
  std::string netrc = JoinPath({login_folder, ".netrc"});
  ::unlink(netrc.c_str());
  if (::mkdir(login_folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Failure(errno, SystemErrorText(errno));
  ::chmod(login_folder.c_str(), 0700);
  if (!ftp.user.empty()) {
    std::string entry =
        "machine " + SiteHost(ftp.site) + " login " + ftp.user + " password " + ftp.password + "\n";
    fs::UniqueFd fd = fs::OpenPath(netrc, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd.Valid() ||
        ::write(fd.Get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
      return Failure(errno ? errno : EIO, SystemErrorText(errno ? errno : EIO));
  }
  return RunMountProgram(
      run_, {"env", "HOME=" + login_folder, "curlftpfs", "ftp://" + ftp.site + "/", point});
}

}  // namespace vtx
