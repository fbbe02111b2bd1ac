// wardhost-settings: reads and writes keys of a settings property list, for deployment scripts.
//
//   wardhost-settings FILE get KEY            prints the value; exit 1 when the key is absent
//   wardhost-settings FILE set KEY VALUE      stores a string
//   wardhost-settings FILE set-int KEY VALUE  stores an integer
//
// The file is written as an XML property list; other keys are kept.
#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: wardhost-settings FILE get KEY | set KEY VALUE | set-int KEY VALUE\n";
  return 2;
}

plist_t readDictionary(const std::string& path, bool& ok) {
  ok = true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return plist_new_dict();
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return plist_new_dict();
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    ok = false;
    return nullptr;
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string path = argv[1], command = argv[2], key = argv[3];
  bool ok = false;
  plist_t root = readDictionary(path, ok);
  if (!ok) {
    std::cerr << "wardhost-settings: " << path << " is not a property-list dictionary\n";
    return 1;
  }
  if (command == "get" && argc == 4) {
    plist_t node = plist_dict_get_item(root, key.c_str());
    int status = 1;
    if (node && plist_get_node_type(node) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::cout << s << "\n";
      std::free(s);
      status = 0;
    } else if (node && plist_get_node_type(node) == PLIST_UINT) {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      std::cout << static_cast<int64_t>(v) << "\n";
      status = 0;
    }
    plist_free(root);
    return status;
  }
  if ((command == "set" || command == "set-int") && argc == 5) {
    if (command == "set") {
      plist_dict_set_item(root, key.c_str(), plist_new_string(argv[4]));
    } else {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(argv[4], &end, 10);
      if (errno != 0 || end == argv[4] || *end != '\0') {
        std::cerr << "wardhost-settings: not an integer: " << argv[4] << "\n";
        plist_free(root);
        return 1;
      }
      plist_dict_set_item(root, key.c_str(), plist_new_uint(static_cast<uint64_t>(v)));
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(xml, length);
      if (!out) {
        std::cerr << "wardhost-settings: cannot write " << tmp << ": " << std::strerror(errno) << "\n";
        std::free(xml);
        return 1;
      }
    }
    std::free(xml);
    // The file holds secrets: a new one is readable by its owner only; an existing one keeps its mode.
    struct stat existing {};
    ::chmod(tmp.c_str(), ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0600);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::cerr << "wardhost-settings: cannot replace " << path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    return 0;
  }
  plist_free(root);
  return usage();
}
