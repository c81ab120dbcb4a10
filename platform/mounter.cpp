#include "platform/mounter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace vtx {
namespace {

constexpr int kMountTimeoutMs = 60000;
// rclone waits for its daemon's mount at most this long, within the time-out above.
constexpr char kDaemonWait[] = "40s";
constexpr auto kMountAppearWait = std::chrono::seconds(10);
// The shell's exit code for a program it cannot find.
constexpr int kCommandNotFound = 127;
constexpr char kUserPrefix[] = "/USER:";

// Exactly one letter A to Z in either case and a colon: "x:" passes, "1:", "X" and "X:\" do not.
bool ValidDrive(std::string_view drive) {
  if (drive.size() != 2 || drive[1] != ':') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  return letter >= 'A' && letter <= 'Z';
}

// Blanks pass here, as do bytes above 127, so UTF-8 names and passwords are accepted. The unsigned
// type matters: as negative chars those bytes would count as below 32.
bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

// The stricter test for FTP values, which end up in a netrc line where blanks separate the words.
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
    // An escape needs three characters after the backslash; anything shorter or not octal is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (octal.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// A fresh folder of mode 0700 for files of mode 0600; the files and the folder go with the
// object, so a password written there lasts only while the program that reads it starts.
class PrivateFolder {
 public:
  explicit PrivateFolder(std::string pattern) {
    if (!::mkdtemp(pattern.data())) {
      error_ = errno;
      return;
    }
    folder_ = pattern;
  }
  ~PrivateFolder() {
    for (const auto& name : names_) Remove(name);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  int Error() const { return error_; }

  // The path of a file in the folder that goes with it (also one that a program makes).
  std::string Name(const std::string& name) {
    names_.push_back(name);
    return folder_ + "/" + name;
  }
  // Writes the file (mode 0600) and answers its path; empty with Error() set when that fails.
  std::string Write(const std::string& name, const std::string& content) {
    if (error_ != 0) return {};
    std::string path = Name(name);
    fs::UniqueFd fd = fs::OpenPath(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd.Valid() || ::fchmod(fd.Get(), 0600) != 0 ||
        ::write(fd.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      error_ = errno ? errno : EIO;
      return {};
    }
    return path;
  }
  void Remove(const std::string& name) const { ::unlink((folder_ + "/" + name).c_str()); }

 private:
  std::string folder_;
  std::vector<std::string> names_;
  int error_ = 0;
};

// An empty TMPDIR counts as unset.
std::string TemporaryBase() {
  const char* base = ::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// "FIRMA\jan" gives the lines "domain=FIRMA" and "username=jan"; without a backslash there is no
// domain line. Each value fills the rest of its line, so the caller must have refused line breaks.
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

// A server as a share or an FTP site names it: "host", "host:port", "[v6]" or "[v6]:port". An
// address with more than one colon and no brackets is taken whole, as IPv6 without a port.
struct HostPort {
  std::string host;
  std::string port;
};

HostPort SplitHostPort(std::string_view text) {
  size_t colon = std::string_view::npos;
  HostPort out;
  if (!text.empty() && text[0] == '[' && text.find(']') != std::string_view::npos) {
    size_t close = text.find(']');
    out.host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
  } else {
    colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      colon = std::string_view::npos;
    out.host = std::string(text.substr(0, colon));
  }
  if (colon != std::string_view::npos) out.port = std::string(text.substr(colon + 1));
  return out;
}

bool ValidPort(const std::string& port) {
  if (port.empty()) return true;
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int number = std::stoi(port);
  return number > 0 && number < 65536;
}

// "//server[:port]/share/folder": the server and "share/folder".
struct ShareAddress {
  std::string server_text;  // as written, with the port
  HostPort server;
  std::string path;
};

ShareAddress SplitShare(std::string_view source) {
  std::string_view rest = source.substr(2);
  size_t slash = rest.find('/');
  ShareAddress address;
  address.server_text = std::string(rest.substr(0, slash));
  address.server = SplitHostPort(address.server_text);
  if (slash != std::string_view::npos) address.path = std::string(rest.substr(slash + 1));
  return address;
}

// The share as mount.cifs names it (and the mount table then shows it): without the port,
// which goes into its options.
std::string CifsSource(const ShareAddress& address) {
  std::string server = address.server_text;
  if (!address.server.port.empty()) server.resize(server.size() - address.server.port.size() - 1);
  return "//" + server + (address.path.empty() ? "" : "/" + address.path);
}

// The mounting programs end with one code for every failure; that the account may not mount
// at all is told only by their text, and the caller has its own advice for that case.
bool SaysAccountMayNotMount(const std::string& output) {
  return output.find("mount error(1)") != std::string::npos ||
         output.find("only root") != std::string::npos;
}

ProgramRun RunProgram(const ProgramRunner& run, const std::vector<std::string>& argv,
                      int timeout_ms) {
  try {
    return run(argv, timeout_ms);
  } catch (const std::exception& error) {
    return ProgramRun{ENOEXEC, error.what()};
  }
}

MountResult RunMountProgram(const ProgramRunner& run, const std::vector<std::string>& argv) {
  ProgramRun result = RunProgram(run, argv, kMountTimeoutMs);
  if (result.exit_code == 0) return {};
  std::string text = Trim(result.output);
  if (SaysAccountMayNotMount(text)) return Failure(EPERM, text);
  if (text.empty()) text = argv.front() + ": kod zakończenia " + std::to_string(result.exit_code);
  return Failure(result.exit_code, text);
}

bool ListsCifs(const std::string& filesystems) {
  std::ifstream table(filesystems);
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string word, last;
    while (words >> word) last = word;
    if (last == "cifs") return true;
  }
  return false;
}

// rclone writes the reason of a failed mount into its log, not onto its output: the last line,
// without the date and time in front.
std::string LastLogLine(const std::string& log) {
  std::ifstream in(log);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!Trim(line).empty()) last = Trim(line);
  constexpr size_t kStampLength = 20;  // "2024/01/31 12:00:00 "
  if (last.size() > kStampLength && last[4] == '/' && last[13] == ':') last.erase(0, kStampLength);
  return last;
}

bool Obscured(const std::string& text) {
  return !text.empty() && text.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
                              "vwxyz0123456789-_") == std::string::npos;
}

MountResult RcloneMissing() {
  return Failure(ENOENT, "Brak programu rclone (pakiet rclone) potrzebnego do podłączenia dysku.");
}

MountResult ObscuredPassword(const ProgramRunner& run, PrivateFolder& folder,
                             std::string_view password, std::string& obscured) {
  // rclone reads the password from its standard input, so it is never on a command line; with
  // no configuration file it leaves the home folder alone.
  std::string input = folder.Write("password", std::string(password) + "\n");
  if (input.empty()) return Failure(folder.Error(), SystemErrorText(folder.Error()));
  ProgramRun result = RunProgram(
      run, {"sh", "-c", "exec rclone --config \"\" obscure - < \"$1\"", "rclone-obscure", input},
      kMountTimeoutMs);
  folder.Remove("password");
  obscured = Trim(result.output);
  if (result.exit_code == kCommandNotFound) return RcloneMissing();
  if (result.exit_code != 0 || !Obscured(obscured))
    return Failure(result.exit_code ? result.exit_code : EIO,
                   "Nie można przygotować hasła dla programu rclone: " + obscured);
  return {};
}

}  // namespace

// Drive and site go by position. After them "/USER:name" may stand before or after the password,
// and the first other word is taken as the password.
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
    // sizeof counts the closing zero, hence the - 1: six characters are compared. A match also
    // proves that the field is long enough for the second substr.
    if (SameTextNoCase(field.substr(0, sizeof kUserPrefix - 1), kUserPrefix))
      ftp.user = std::string(field.substr(sizeof kUserPrefix - 1));
    else if (ftp.password.empty())
      ftp.password = fields[i];
  }
  return ftp;
}

// Stripping stops at two characters, so a text of slashes alone ends as "//", which MapDrive
// refuses as too short.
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
    // A run that was cut off must not pass for success, whatever exit code it left.
    result.exit_code = run.timed_out ? ETIMEDOUT : run.exit_code;
    result.output = run.output;
    return result;
  };
}

SystemMounter::SystemMounter(std::string mount_root, ProgramRunner run, std::string mount_table,
                             std::string filesystems)
    : mount_root_(std::move(mount_root)),
      run_(std::move(run)),
      mount_table_(std::move(mount_table)),
      filesystems_(std::move(filesystems)) {}

// An empty result means a bad drive letter; MapDrive and MapFtp answer EINVAL for it.
std::string SystemMounter::MountPoint(std::string_view drive) const {
  if (!ValidDrive(drive)) return {};
  return JoinPath({mount_root_, UpperCase(drive.substr(0, 1))});
}

bool SystemMounter::Mounted(std::string_view drive) const {
  const std::string point = MountPoint(drive);
  return !point.empty() && !MountedSource(point).empty();
}

// The fifth field of a mountinfo line is the mount point. After it come the options and a varying
// number of optional fields, closed by "-", then the type and the source. A table that cannot be
// read looks the same as nothing mounted.
std::string SystemMounter::MountedSource(const std::string& mount_point) const {
  std::ifstream table(mount_table_);
  std::string found;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (Unescape(point) != mount_point) continue;
    std::string field;
    // Skips to the "-", since fields such as "shared:1" may be there or not.
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    found = Unescape(source);  // the last mount on the folder is the one in effect
  }
  return found;
}

MountResult SystemMounter::Unmount(const std::string& mount_point) {
  if (MountedSource(mount_point).empty()) return {};
  MountResult result = RunMountProgram(run_, {"umount", mount_point});
  if (result.code != 0) result = RunMountProgram(run_, {"umount", "-l", mount_point});
  // An account other than root may take off only its own FUSE mounts, and only this way.
  if (result.code != 0 && RunMountProgram(run_, {"fusermount3", "-u", mount_point}).code == 0)
    return {};
  return result;
}

MountResult SystemMounter::Unmap(std::string_view drive) {
  std::string point = MountPoint(drive);
  if (point.empty()) return Failure(EINVAL, "Niepoprawna litera dysku");
  return Unmount(point);
}

MountResult SystemMounter::PrepareMountPoint(const std::string& mount_point) {
  MountResult result = Unmount(mount_point);
  if (result.code != 0) return result;
  if (!fs::ForceFolders(mount_point)) return Failure(errno, SystemErrorText(errno));
  return {};
}

bool SystemMounter::KernelHasCifs() const {
  if (ListsCifs(filesystems_)) return true;
  ProgramRun probe = RunProgram(run_, {"modprobe", "-q", "cifs"}, kMountTimeoutMs);
  return probe.exit_code == 0 && ListsCifs(filesystems_);
}

MountResult SystemMounter::MapDrive(std::string_view drive, std::string_view remote,
                                    std::string_view user, std::string_view password) {
  std::string point = MountPoint(drive);
  if (point.empty()) return Failure(EINVAL, "Niepoprawna litera dysku");
  std::string source = ShareSource(remote);
  if (source.size() < 3 || source.substr(0, 2) != "//" || HasControlCharacter(source))
    return Failure(EINVAL, "Niepoprawna ścieżka zasobu sieciowego: " + std::string(remote));
  ShareAddress address = SplitShare(source);
  if (address.server.host.empty() || !ValidPort(address.server.port))
    return Failure(EINVAL, "Niepoprawna ścieżka zasobu sieciowego: " + std::string(remote));
  const std::string mounted = MountedSource(point);
  if (SameTextNoCase(mounted, source) || SameTextNoCase(mounted, CifsSource(address))) return {};
  if (HasControlCharacter(user) || HasControlCharacter(password))
    return Failure(EINVAL, "Niedozwolony znak w nazwie użytkownika lub haśle.");
  MountResult prepared = PrepareMountPoint(point);
  if (prepared.code != 0) return prepared;
  if (KernelHasCifs()) return MountCifs(source, point, user, password);
  return MountShareWithRclone(source, point, user, password);
}

MountResult SystemMounter::MountCifs(const std::string& source, const std::string& point,
                                     std::string_view user, std::string_view password) {
  // mount.cifs takes the port as an option, not in the share's name.
  ShareAddress address = SplitShare(source);
  const std::string cifs_source = CifsSource(address);
  const std::string port_option = address.server.port.empty() ? "" : ",port=" + address.server.port;
  if (user.empty() && password.empty())
    return RunMountProgram(run_, {"mount.cifs", cifs_source, point, "-o", "guest" + port_option});
  PrivateFolder folder(TemporaryBase() + "/vtx-mount-XXXXXX");
  std::string credentials = folder.Write("credentials", CifsCredentials(user, password));
  if (credentials.empty()) return Failure(folder.Error(), SystemErrorText(folder.Error()));
  if (credentials.find(',') != std::string::npos)
    return Failure(EINVAL, "Folder tymczasowy zawiera przecinek: " + credentials);
  return RunMountProgram(
      run_, {"mount.cifs", cifs_source, point, "-o", "credentials=" + credentials + port_option});
}

MountResult SystemMounter::MountShareWithRclone(const std::string& source, const std::string& point,
                                                std::string_view user, std::string_view password) {
  ShareAddress address = SplitShare(source);
  std::string settings = "type = smb\nhost = " + address.server.host + "\n";
  if (!address.server.port.empty()) settings += "port = " + address.server.port + "\n";
  size_t slash = user.find('\\');
  if (slash != std::string_view::npos) {
    settings += "domain = " + std::string(user.substr(0, slash)) + "\n";
    user.remove_prefix(slash + 1);
  }
  settings += "user = " + std::string(user.empty() ? "guest" : user) + "\n";
  return MountWithRclone(settings, password, address.path, point, source);
}

MountResult SystemMounter::MapFtp(const FtpDrive& ftp) {
  std::string point = MountPoint(ftp.drive);
  if (point.empty()) return Failure(EINVAL, "Niepoprawna litera dysku");
  std::string site = ftp.site;
  while (site.size() > 1 && site.back() == '/') site.pop_back();
  size_t slash = site.find('/');
  HostPort server = SplitHostPort(std::string_view(site).substr(0, slash));
  if (site.empty() || HasBlankOrControl(site) ||
      !(std::isalnum(static_cast<unsigned char>(site[0])) || site[0] == '[') ||
      server.host.empty() || !ValidPort(server.port))
    return Failure(EINVAL, "Niepoprawna nazwa serwera FTP: " + ftp.site);
  std::string mounted = UpperCase(MountedSource(point));
  if (!mounted.empty() && mounted.find(UpperCase(site)) != std::string::npos) return {};
  // The login goes into rclone's configuration, where only a line break could change its
  // meaning; blanks are fine there.
  if (HasControlCharacter(ftp.user) || HasControlCharacter(ftp.password))
    return Failure(EINVAL, "Niedozwolony znak w nazwie użytkownika lub haśle.");
  MountResult prepared = PrepareMountPoint(point);
  if (prepared.code != 0) return prepared;
  RemoveOldFtpLogin(ftp.drive);
  std::string settings = "type = ftp\nhost = " + server.host + "\n";
  if (!server.port.empty()) settings += "port = " + server.port + "\n";
  settings += "user = " + (ftp.user.empty() ? std::string("anonymous") : ftp.user) + "\n";
  std::string path = slash == std::string::npos ? "" : site.substr(slash + 1);
  return MountWithRclone(settings, ftp.password, path, point, "ftp://" + site + "/");
}

// Earlier versions kept an FTP login in the clear beside the drives for as long as it was
// mounted; it goes at the next mapping.
void SystemMounter::RemoveOldFtpLogin(std::string_view drive) const {
  std::string folder = JoinPath({mount_root_, ".ftp-login-" + UpperCase(drive.substr(0, 1))});
  ::unlink(JoinPath({folder, ".netrc"}).c_str());
  ::rmdir(folder.c_str());
}

MountResult SystemMounter::MountWithRclone(const std::string& settings, std::string_view password,
                                           const std::string& remote_path, const std::string& point,
                                           const std::string& device_name) {
  PrivateFolder folder(TemporaryBase() + "/vtx-mount-XXXXXX");
  if (folder.Error() != 0) return Failure(folder.Error(), SystemErrorText(folder.Error()));
  std::string config = "[vtx]\n" + settings;
  if (!password.empty()) {
    std::string obscured;
    MountResult result = ObscuredPassword(run_, folder, password, obscured);
    if (result.code != 0) return result;
    config += "pass = " + obscured + "\n";
  }
  std::string config_path = folder.Write("rclone.conf", config);
  if (config_path.empty()) return Failure(folder.Error(), SystemErrorText(folder.Error()));
  std::string log = folder.Name("rclone.log");
  // The daemon reads its configuration before its parent ends, so the configuration goes with
  // the folder; the mount lives until it is unmounted, as a mount of the kernel does, and like
  // one it may cover what lies in the folder. Without a local cache a write that the server
  // did not take fails at once, never after the file was closed; files are then written only
  // from start to end.
  MountResult result =
      RunMountProgram(run_, {"rclone", "--config", config_path, "mount", "vtx:" + remote_path,
                             point, "--daemon", "--daemon-wait", kDaemonWait, "--allow-non-empty",
                             "--devname", device_name, "--log-file", log});
  if (result.code == kCommandNotFound) return RcloneMissing();
  if (result.code != 0) {
    std::string reason = LastLogLine(log);
    if (!reason.empty()) result.text = reason;
    return result;
  }
  return WaitForMount(point);
}

MountResult SystemMounter::WaitForMount(const std::string& point) const {
  const auto deadline = std::chrono::steady_clock::now() + kMountAppearWait;
  while (MountedSource(point).empty()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Failure(ETIMEDOUT,
                     "Dysk nie pojawił się w folderze " + point + " w wyznaczonym czasie.");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace vtx
