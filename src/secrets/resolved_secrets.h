#pragma once

#include <map>
#include <string>

namespace kiv {

/// Resolved secret values by container environment variable name.
using ResolvedSecrets = std::map<std::string, std::string>;

}  // namespace kiv
