/*
 * Wraps an App so that lines appended to a text file can drive its detail pane. Each update first
 * carries out the new complete lines on the App and then lets it draw, so a command shows in the
 * same frame. The other toolkit calls pass straight through.
 */
#include "src/app/test_commands.h"

#include <fstream>
#include <sstream>

namespace nimbat::app {

namespace {

class CommandDrivenApp : public toolkit::AppInterface {
 public:
  CommandDrivenApp(std::unique_ptr<App> app, std::string command_file)
      : app_(std::move(app)), command_file_(std::move(command_file)) {}

  void update(const toolkit::Context& ctx) override {
    run_new_commands();
    app_->update(ctx);
  }
  void save(toolkit::Storage& storage) override { app_->save(storage); }
  void on_exit() override { app_->on_exit(); }
  std::chrono::seconds auto_save_interval() const override { return app_->auto_save_interval(); }
  std::array<float, 4> clear_color() const override { return app_->clear_color(); }
  bool persist_toolkit_memory() const override { return app_->persist_toolkit_memory(); }

 private:
  void run_new_commands() {
    std::ifstream in(command_file_, std::ios::binary);
    if (!in) return;
    // done_ is the byte offset of the first line not yet carried out, so the file may only grow.
    in.seekg(static_cast<std::streamoff>(done_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      // The added 1 is the newline, so "clear" advances by 6. Binary mode keeps characters equal
      // to bytes.
      done_ += line.size() + 1;
      run(line);
    }
  }

  void run(const std::string& line) {
    std::istringstream fields(line);
    std::string command, query, path;
    std::getline(fields, command, '\t');
    if (command == "open") {
      std::getline(fields, query, '\t');
      // The path is the rest of the line and may itself contain tabs.
      std::getline(fields, path);
      app_->open_file_detail(path, query);
    } else if (command == "clear") {
      app_->clear_detail();
    }
  }

  std::unique_ptr<App> app_;
  std::string command_file_;
  size_t done_ = 0;
};

}  // namespace

std::unique_ptr<toolkit::AppInterface> with_test_commands(std::unique_ptr<App> app, std::string command_file) {
  return std::make_unique<CommandDrivenApp>(std::move(app), std::move(command_file));
}

}  // namespace nimbat::app
