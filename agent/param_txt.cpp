// param.txt: the customer's identity (sealed) and the server's address, left for readers outside
// the agent after every exchange that reached the administration server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/admin_http_service.h"
#include "agent/json_values.h"
#include "platform/log.h"

namespace wardhost {
namespace {

// The owner may write and everyone may read, because the readers of param.txt run outside the
// agent.
constexpr mode_t kParamFileMode = 0644;

std::string errnoText(int error) { return std::strerror(error); }

// Writes all of `bytes` to a file that must not exist yet. The file is created exclusively and a
// symbolic link in its place is never followed, so nothing planted at the path is written through.
bool createExclusively(const std::string& path, const std::string& bytes) {
  // O_EXCL makes an existing file an error, so the caller has to remove the old one first;
  // otherwise this returns false and leaves that file as it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kParamFileMode);
  if (fd < 0) return false;
  // The mode given to open() is reduced by the process umask: with 077 the file would end up as
  // 0600. Setting it again on the descriptor gives exactly 0644.
  bool ok = ::fchmod(fd, kParamFileMode) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    // write() may take fewer bytes than asked, so each round continues at `done` until the whole
    // text is out.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero counts as failure too, because retrying it could loop forever.
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // An error from a delayed write can surface only at close, so it also decides the result.
  if (::close(fd) != 0) ok = false;
  // A half-written file is removed, so readers find either the complete JSON or no file.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::string memberText(const PolicyDictionary& object, std::string_view key) {
  return textMember(object, key).value_or("");
}

}  // namespace

std::string AdminHTTPService::paramFolder() const {
  const std::string identifier = services_.bundleIdentifier.value_or("kalvori");
  return services_.homeDirectory + "/Library/Application Support/" + identifier;
}

// Replaces param.txt as a whole: the content is built first, then the old file is deleted and a
// new one created. Failures are only printed and logged; the caller gets no result.
void AdminHTTPService::createParamTxt(const AdminHTTPRequestData& _adminHTTPRequestData) {
  const PolicyDictionary& request = _adminHTTPRequestData.requestJSON;
  const PolicyDictionary inner{
      {"id", memberText(request, "id")},
      {"domain", memberText(request, "domain")},
      {"company", memberText(request, "company")},
      {"module", "TM"},
  };
  const PolicyDictionary file{
      {"encParam", services_.crypto.callEncrypt(compactJson(inner))},
      {"url", _adminHTTPRequestData.url},
  };
  const std::string bytes = compactJson(file);

  const std::string folder = paramFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    const std::string error = ec ? ec.message() : "not a folder";
    platform::print(loggable(folder) + ": " + error);
    platform::log("[Pellux Server] requestAdminPolicy - TXT create failed, " + loggable(folder) + ": " + error);
    return;
  }
  platform::print(loggable(folder));
  const std::string path = folder + "/param.txt";
  platform::log("[Pellux Server] requestAdminPolicy - TXT delete  --- : " + loggable(path));

  // lstat() looks at the entry itself, so a symbolic link whose target is gone is still found, and
  // unlink() removes the link rather than its target.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (::unlink(path.c_str()) == 0) {
      platform::print("param.txt 파일이 삭제되었습니다.");
      platform::log("[Pellux Server] requestAdminPolicy - TXT delete success");
    } else {
      const std::string error = errnoText(errno);
      platform::print("파일 삭제 중 오류 발생: " + error);
      platform::log("[Pellux Server] requestAdminPolicy - TXT delete failed : " + error);
    }
  } else {
    platform::log("[Pellux Server] requestAdminPolicy - TXT delete failed : file not found");
  }

  // This also runs when the deletion failed; the old entry then makes the exclusive creation fail
  // and stays in place.
  if (createExclusively(path, bytes)) {
    platform::print("param.txt File created successfully.");
    platform::log("[Pellux Server] requestAdminPolicy - TXT create successfully");
  } else {
    platform::print("param.txt File not created.");
    platform::log("[Pellux Server] requestAdminPolicy - TXT create failed");
  }
}

}  // namespace wardhost
