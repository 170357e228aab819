/*
 * Checks the class an errno value falls into, through the name and the description of that class.
 */
#include "secrets/os_error_class.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(OsErrorClass, NamesAndDescribesTheClassOfAnErrorNumber) {
  struct Case {
    int error_number;
    std::string_view name;
    std::string_view description;
  };
  // Two numbers may share a class, as EACCES and EPERM do. Numbers without a class of their own,
  // here EDOM and 0, fall to `Uncategorized`.
  for (const Case& c : {
           Case{ENOENT, "NotFound", "entity not found"},
           Case{EACCES, "PermissionDenied", "permission denied"},
           Case{EPERM, "PermissionDenied", "permission denied"},
           Case{EPIPE, "BrokenPipe", "broken pipe"},
           Case{ETXTBSY, "ExecutableFileBusy", "executable file busy"},
           Case{ELOOP, "FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
           Case{ENOTSUP, "Unsupported", "unsupported"},
           Case{EMFILE, "TooManyOpenFiles", "too many open files"},
           Case{EDOM, "Uncategorized", "uncategorized error"},
           Case{0, "Uncategorized", "uncategorized error"},
       }) {
    // Both texts are taken from the class and not from the number, so numbers of one class read
    // the same.
    OsErrorClass error_class = os_error_class(c.error_number);
    EXPECT_EQ(os_error_class_name(error_class), c.name) << c.error_number;
    EXPECT_EQ(os_error_class_description(error_class), c.description) << c.error_number;
  }
}

}  // namespace
}  // namespace kiv
