/*
 * Answers lookups by name through one stored function, which searches either its own copy of a map
 * or the process's variables.
 */
#include "runtime/settings/environment.h"

#include <cstdlib>

namespace dravel {

Environment::Environment(std::map<std::string, std::string> variables)
    : lookup_([variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
          auto found = variables.find(name);
          if (found == variables.end()) return std::nullopt;
          return found->second;
      }) {}

Environment Environment::process() {
    return Environment(Lookup{}, [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        // Copied at once, because a later change to the environment may invalidate getenv's
        // pointer.
        return std::string(value);
    });
}

} // namespace dravel
