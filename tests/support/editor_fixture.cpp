/*
 * Drives the configuration editor with synthetic input and no terminal. The constructor writes the
 * files, loads them into `app` and sets the doctor and save callbacks, which both capture `this`,
 * so a fixture must stay where it was built. Keys and pastes then run between two turn
 * preparations, after which tests read the document text, the status and the recorded saves.
 */
#include "support/editor_fixture.h"

#include <fcntl.h>

#include <memory>

#include <gtest/gtest.h>

#include "editor/editor_keys.h"
#include "editor/editor_loop.h"

namespace kiv::editor::test_support {

EditorFixture::EditorFixture(std::string_view global_text, std::optional<std::string_view> local_text, bool in_repo)
    : global(dir / "home/.config/kiv/config.toml"), local(dir / "repo/.kiv/config.toml") {
  kiv::test_support::write_text(global, std::string(global_text));
  std::filesystem::create_directories(dir / "repo");
  if (local_text) kiv::test_support::write_text(local, std::string(*local_text));
  // As the editor starts: the repository's top level opened once, the overlay beneath it.
  auto root = std::make_shared<const UniqueFd>(open((dir / "repo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The checks here are EXPECTs, so after a failed load the constructor still finishes, with
  // `app.docs` left as it was by default.
  EXPECT_TRUE(*root);
  auto docs = load_config_documents(global, ConfigFile{local, ConfigFileRole::Overlay, root});
  EXPECT_TRUE(docs) << docs.error().display();
  if (docs) app.docs = std::move(*docs);
  app.in_git_repo = in_repo;
  app.path_executables = std::vector<std::string>{};
  app.host_paths = std::vector<std::string>{};
  app.doctor = [this](DoctorReport& report, const Config& config) {
    report.warnings = doctor_warnings;
    report.failures = doctor_failures;
    doctor_images.push_back(config.image);
  };
  // The text is recorded before the write, so `saved_texts` also holds attempts whose write then
  // failed.
  save = [this](ConfigDocuments& documents) {
    saved_texts.push_back(documents.target_doc().render());
    return save_target_document(documents);
  };
}

void EditorFixture::press(const terminal::KeyEvent& key) {
  prepare_editor_turn(app);
  handle_editor_key(app, key, save);
  prepare_editor_turn(app);
}

void EditorFixture::type(std::string_view text) {
  // Going through unsigned char keeps a byte such as 0xC3 at 0xC3 instead of sign-extending it.
  // Each byte becomes one key, so a two-byte UTF-8 character arrives as two keys.
  for (char c : text) press(terminal::KeyEvent::of(static_cast<char32_t>(static_cast<unsigned char>(c))));
}

void EditorFixture::paste(std::string_view text) {
  prepare_editor_turn(app);
  handle_editor_paste(app, text);
  prepare_editor_turn(app);
}

void EditorFixture::ctrl(char32_t key) { press(terminal::KeyEvent::of(key, terminal::KeyModifier::Control)); }

std::string EditorFixture::target_text() const { return app.docs.target_doc().render(); }

std::string EditorFixture::status() const { return app.status ? app.status->text : ""; }

}  // namespace kiv::editor::test_support
