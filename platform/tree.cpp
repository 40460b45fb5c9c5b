// Status with the kind and the nanoseconds, and the walk of a directory tree
// that a sender takes its files from. Nothing here follows a symbolic link
// inside a tree: a link is reported as one, and what it points to is never
// read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

void plat_detail::info_of(const struct stat& st, plat_file_info* info) {
    info->kind = S_ISREG(st.st_mode)   ? plat_kind::file
                 : S_ISDIR(st.st_mode) ? plat_kind::directory
                 : S_ISLNK(st.st_mode) ? plat_kind::symlink
                                       : plat_kind::other;
    info->mode = static_cast<std::uint32_t>(st.st_mode);
    info->size = static_cast<std::int64_t>(st.st_size);
    info->mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info->mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    info->ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);
}

namespace {

bool path_fits(const char* path) { return strnlen(path, PLAT_TREE_PATH_MAX + 1) <= PLAT_TREE_PATH_MAX; }

}  // namespace

int plat_file_query(const char* path, bool follow, plat_file_info* info) {
    if (path == nullptr || info == nullptr || *path == '\0' || !path_fits(path)) return -1;
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return -1;
    plat_detail::info_of(st, info);
    return 0;
}

plat_file* plat_open_read_nofollow(const char* path, char* buffer, std::size_t buffer_size) {
    if (path == nullptr || !path_fits(path)) return nullptr;
    return plat_detail::open_regular_at(AT_FDCWD, path, O_RDONLY, "rb", buffer, buffer_size);
}

namespace {

// One entry of a directory as it was read: its name and status.
struct Child {
    std::string name;
    plat_file_info info;
};

// One directory on the way down: where its path ends in the walk's path,
// its status, its entries in byte order of their names and how far they
// are done.
struct Level {
    std::size_t path_length;
    plat_file_info info;
    int error;
    std::vector<Child> children;
    std::size_t next = 0;
};

// The directory at `path`, its entries read, looked at and sorted. Only the
// stream of the directory being read is open, so the depth of a tree costs
// no file descriptors; its entries are looked at through it, not by paths
// as long as the tree is deep.
Level open_level(const std::string& path, const plat_file_info& info) {
    Level level{path.size(), info, 0, {}};
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        level.error = errno;
        return level;
    }
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (e == nullptr) {
            level.error = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // An entry gone since it was read is no longer part of the tree; one
        // that cannot be looked at (in a directory readable but not
        // searchable) is missing from it, as from an unreadable one.
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) level.error = errno;
            continue;
        }
        Child child{e->d_name, {}};
        plat_detail::info_of(st, &child.info);
        level.children.push_back(std::move(child));
    }
    closedir(dir);
    // std::string compares as unsigned bytes: the order of the names' bytes,
    // whatever the locale.
    std::sort(level.children.begin(), level.children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return level;
}

}  // namespace

int plat_walk_tree(const char* root, bool (*visit)(const plat_tree_entry& entry, void* context), void* context) {
    if (root == nullptr || visit == nullptr || *root == '\0' || !path_fits(root)) return -1;
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    const std::size_t root_length = path.size();
    plat_file_info root_info{};
    plat_detail::info_of(st, &root_info);

    // Depth first, one level per directory on the way down; the path is one
    // string that grows by a name and shrinks back.
    std::vector<Level> levels;
    levels.push_back(open_level(path, root_info));
    const auto visit_at = [&](const plat_file_info& info, int error) {
        const plat_tree_entry entry{path.c_str(), path.size() == root_length ? "" : path.c_str() + root_length + 1,
                                    info, error};
        return visit(entry, context);
    };
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.children.size()) {
            path.resize(level.path_length);
            const plat_file_info info = level.info;
            const int error = level.error;
            levels.pop_back();
            if (!visit_at(info, error)) return 0;
            continue;
        }
        const Child& child = level.children[level.next++];
        path.resize(level.path_length);
        if (path.size() + 1 + child.name.size() > PLAT_TREE_PATH_MAX) return -1;
        path += '/';
        path += child.name;
        if (child.info.kind == plat_kind::directory) levels.push_back(open_level(path, child.info));
        else if (!visit_at(child.info, 0)) return 0;
    }
    return 0;
}
