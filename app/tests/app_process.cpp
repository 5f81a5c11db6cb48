/*
 * Starts a program as a child process with an environment put together here, and reads /proc to
 * tell which children and threads a process has. The constructor spawns, wait() collects the exit
 * status once and keeps it in status_, and the destructor kills and collects what wait() has not.
 * The free functions below need only a process id, a file path or a text, so they work without an
 * AppProcess.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "vostel_testing/temp_dir.hpp"

extern char** environ;

namespace vostel::testing {

AppProcess::AppProcess(const std::map<std::string, std::string>& variables,
                       const std::filesystem::path& errors, std::vector<std::string> arguments)
    : errors_(errors) {
  std::vector<std::string> env;
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
  // Entries whose name is in variables are left out, so no name is passed twice: with HOME=/tmp/x
  // given, this process's own HOME=/home/a is dropped.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!variables.contains(std::string(name)) && !entry.starts_with("VOSTEL_") &&
        !entry.starts_with("KORVANE_")) {
      env.emplace_back(entry);
    }
  }
  // The pointers are taken once env is complete, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VOSTEL_APP_PATH;
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child, so this process keeps its own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns an error number and may leave pid_ undefined on failure, hence the
  // explicit -1 that started() tests.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AppProcess::~AppProcess() {
  // Once status_ is set the child has been collected and the system may give its pid to another
  // process, so it must not be killed here.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void AppProcess::signal(int number) const {
  kill(pid_, number);
}

// The loop looks before it checks the deadline, so a time-out of 0 ms still gives one look.
std::optional<int> AppProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string AppProcess::errors() const {
  return read_file(errors_);
}

namespace {

struct Child {
  pid_t pid;
  std::string name;
};

std::vector<Child> children(pid_t parent) {
  std::vector<Child> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    // Only folders named by digits are processes; this skips names such as "self" and "meminfo".
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks and brackets, so read on from the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // A process that ended during the scan leaves stat empty and is skipped here.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z') {
      // In "42 (sh) S 7" the brackets are at 3 and 6, so two characters from 4 give "sh".
      found.push_back({static_cast<pid_t>(std::stol(pid)), stat.substr(open + 1, close - open - 1)});
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> child_names(pid_t parent) {
  std::vector<std::string> names;
  for (auto& child : children(parent)) names.push_back(std::move(child.name));
  return names;
}

pid_t child_named(pid_t parent, std::string_view name) {
  for (const auto& child : children(parent)) {
    // The comparison is exact, so a longer name must be given cut to 15 bytes, as in
    // "WebKitWebProces".
    if (child.name == name) return child.pid;
  }
  return -1;
}

std::vector<std::string> thread_names(pid_t process) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended since the listing has no readable name and is left out.
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

std::string desktop_entry_value(const std::string& entry, std::string_view key) {
  std::istringstream lines(entry);
  std::string line, group;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      group = line;
    } else if (group == "[Desktop Entry]" && line.starts_with(key) &&
               line.substr(key.size()).starts_with("=")) {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

bool only_loopback() {
  struct if_nameindex* names = if_nameindex();
  // A failed listing counts as not private.
  if (names == nullptr) return false;
  bool only = true;
  for (auto* name = names; name->if_index != 0; ++name)
    only = only && std::string_view(name->if_name) == "lo";
  if_freenameindex(names);
  return only;
}

std::optional<nlohmann::json> read_qa_result(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  // With exceptions off, half-written JSON comes back as a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(read_file(path), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vostel::testing
