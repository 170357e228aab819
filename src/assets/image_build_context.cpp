#include "assets/image_build_context.h"

#include "assets/asset_file.h"
#include "assets/embedded.h"
#include "assets/window_shim.h"

namespace kiv {

std::string_view containerfile_text() { return embedded_asset("image/Containerfile"); }
std::string_view tmux_config_text() { return embedded_asset("image/tmux.conf"); }
std::string_view uv_config_text() { return embedded_asset("image/uv.toml"); }

Result<void> prepare_image_build_context(const std::filesystem::path& containerfile_path) {
  const std::filesystem::path context = containerfile_path.parent_path();
  const std::string file_name = containerfile_path.filename().string();
  if (auto written = write_asset_file(context, file_name, containerfile_text()); !written) return written;
  if (auto written = write_asset_file(context, "tmux.conf", tmux_config_text()); !written) return written;
  if (auto written = write_asset_file(context, "uv.toml", uv_config_text()); !written) return written;
  if (context.empty()) return {};
  return write_vistrel_shim_sources(context);
}

}  // namespace kiv
