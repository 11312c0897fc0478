#include "cmd/node/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <map>

#include "cmd/node/build_config.hpp"
#include "cmd/node/flags.hpp"
#include "cmd/node/run.hpp"
#include "pkg/version/version.hpp"

namespace qel::node {

namespace {

// A command's own help shows its long text, or its short one when it has no
// long text; lists of subcommands show the short one.
class HelpFormatter : public CLI::Formatter {
 public:
  void SetLong(const CLI::App* app, std::string text) { long_[app] = std::move(text); }

  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    std::string desc = it != long_.end() && !it->second.empty() ? it->second : app->get_description();
    while (!desc.empty() && (desc.back() == '\n' || desc.back() == ' ')) desc.pop_back();
    return desc.empty() ? std::string() : desc + "\n\n";
  }

 private:
  std::map<const CLI::App*, std::string> long_;
};

// The root flags, on the root and on each command so they work on either side
// of the command name and show in every command's help.
void addRootFlags(CLI::App* app, Flags& flags) {
  app->add_option("--config", flags.config, "path to the config file");
  app->add_option("--env-file", flags.envFile,
                  "path to the env file, which contains values to override corresponding ones from "
                  "the config file");
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int Execute(int argc, char** argv, Queues& queues) {
  Flags flags;
  auto formatter = std::make_shared<HelpFormatter>();

  CLI::App app("qel node component", "qel-node");
  app.formatter(formatter);  // before the commands, which inherit it
  app.require_subcommand(0, 1);
  addRootFlags(&app, flags);

  CLI::App* buildCfg = app.add_subcommand("build-config", "");
  formatter->SetLong(buildCfg,
                     "\nBuild the config and print in to the stdout or dump in the file,\n"
                     "Supported extensions: yaml, yml, json, env\n");
  addRootFlags(buildCfg, flags);
  buildCfg->add_option("--dir", flags.dir, "name of the directory, where to save file")->capture_default_str();
  buildCfg->add_option("--name", flags.name, "file name, without file extension, to which save the config")
      ->capture_default_str();
  buildCfg->add_option("--extension", flags.extension, "to which extension dump the config")
      ->capture_default_str();

  CLI::App* runCmd = app.add_subcommand("run", "node component");
  formatter->SetLong(runCmd, "runs node component of QEL");
  addRootFlags(runCmd, flags);

  CLI::App* versionCmd = app.add_subcommand("version", "full version of node component");
  addRootFlags(versionCmd, flags);

  // The usual help command: "qel-node help [command]".
  CLI::App* helpCmd = app.add_subcommand("help", "Help about any command");
  std::vector<std::string> topic;
  helpCmd->add_option("command", topic, "the command to describe");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);  // help on standard output, code 0
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string text = e.what();
    std::cerr << text << "\n" << app.help() << "Error: " << text << std::endl;
    return 1;
  }

  if (buildCfg->parsed()) return buildConfig(flags);
  if (runCmd->parsed()) return run(flags, queues);
  if (versionCmd->parsed()) {
    writeOut(version::Full() + "\n");
    return 0;
  }
  if (helpCmd->parsed() && !topic.empty()) {
    for (CLI::App* sub : {buildCfg, runCmd, versionCmd, helpCmd}) {
      if (sub->get_name() == topic.front()) {
        writeOut(sub->help("qel-node"));
        return 0;
      }
    }
    writeOut("Unknown help topic \"" + topic.front() + "\"\n");
  }
  // The root has no action of its own: its help.
  writeOut(app.help("", CLI::AppFormatMode::Normal));
  return 0;
}

}  // namespace qel::node
