/*
 * Makes a folder and its missing parents from the top down, then checks that the path leads to a
 * folder.
 */
#include "storage/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tovarlen::storage {

Expected<std::monostate, std::string> make_private_folder(const std::string& path) {
    // Each prefix ending before a "/", then the whole path.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        // For "/a/b" this is "/a", then "/a/b"; in the last round `end` is npos and substr takes
        // the whole path.
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return Unexpected{"cannot make the folder " + folder + ": " + std::strerror(errno)};
        }
        if (end == std::string::npos) {
            break;
        }
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return Unexpected{"cannot make the folder " + path + ": " + std::strerror(errno)};
    }
    // mkdir answers EEXIST for a plain file too, so the type has to be checked here.
    if (!S_ISDIR(status.st_mode)) {
        return Unexpected{"cannot make the folder " + path + ": something else has its name"};
    }
    return std::monostate{};
}

}  // namespace tovarlen::storage
