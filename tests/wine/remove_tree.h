// Removing a test's folder tree without the risk of a hang.
#pragma once

#include <chrono>
#include <filesystem>

namespace tendrion::test {

// Removes a folder and everything below it; true once it is gone. std::filesystem::remove_all
// must not be used for this: with mingw's libstdc++ it loops forever on a file whose deletion is
// pending (one that another process, such as the cmd.exe running a batch file, still holds open
// with delete sharing), because such a file stays listed until its last handle closes. This lists
// the tree first and then deletes it from the leaves up, again and again until `patience` is over.
bool RemoveTree(const std::filesystem::path& root,
                std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace tendrion::test
