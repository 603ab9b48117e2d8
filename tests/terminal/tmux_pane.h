// A program in a detached tmux pane, driven as a person would: keys go in with send-keys and the
// screen comes back with capture-pane. Each test has a private tmux server.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zema::testing {

// What a shell command printed on its output.
inline std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  }
  // Runs `command` in a pane of the size given; what it exits with is printed as "exit=N" after it.
  void Start(const std::string& command, int width = 100, int height = 30) {
    // A name of its own for each start: a server just told to stop may still hold the last one.
    session_ = "zema-terminal-" + std::to_string(getpid()) + "-" + std::to_string(++starts_);
    // A private server socket: the test never meets a person's own sessions.
    tmux_ = "tmux -L " + session_ + " ";
    const std::string start = tmux_ + "new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
                              " -s " + session_ + " 'env LANG=C.UTF-8 TERM=xterm " + command +
                              "; echo exit=$?; sleep 30'";
    ASSERT_EQ(std::system(start.c_str()), 0) << start;
  }
  void TearDown() override { Stop(); }
  // Ends the pane's program and its server; Start may begin another.
  void Stop() {
    if (!session_.empty()) std::system((tmux_ + "kill-server 2>/dev/null").c_str());
    session_.clear();
  }

  std::string Screen() { return Output(tmux_ + "capture-pane -p -t " + session_); }
  // The screen with the lines the terminal wrapped joined again.
  std::string JoinedScreen() { return Output(tmux_ + "capture-pane -p -J -t " + session_); }
  void Resize(int width, int height) {
    std::system(
        (tmux_ + "resize-window -t " + session_ + " -x " + std::to_string(width) + " -y " + std::to_string(height))
            .c_str());
  }
  void Send(const std::string& keys) { std::system((tmux_ + "send-keys -t " + session_ + " " + keys).c_str()); }
  // Waits (up to five seconds by default) until the screen shows `text`.
  bool WaitFor(const std::string& text, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string session_;
  std::string tmux_;
  int starts_ = 0;
};

}  // namespace zema::testing
