// The environment as the start-up configuration reads it: each variable is unset or has a value,
// and an empty value is a value (an add-on switch set to "" is off even where Settings.cfg turns it
// on). Tests give the variables they mean; the run reads the process's own.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace dravel {

class Environment {
  public:
    // These variables and no other.
    explicit Environment(std::map<std::string, std::string> variables = {});
    Environment(std::initializer_list<std::pair<const std::string, std::string>> variables)
        : Environment(std::map<std::string, std::string>(variables)) {}
    // The process's environment, read at each question.
    static Environment process();

    std::optional<std::string> get(const std::string& name) const { return lookup_(name); }
    // The value, or the empty string when unset.
    std::string value(const std::string& name) const { return get(name).value_or(std::string()); }

  private:
    struct Lookup {};
    Environment(Lookup, std::function<std::optional<std::string>(const std::string&)> lookup)
        : lookup_(std::move(lookup)) {}
    std::function<std::optional<std::string>(const std::string&)> lookup_;
};

} // namespace dravel
