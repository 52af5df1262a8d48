# Writes OUTPUT: the definition of tovarlen::ui::assets() holding each file of ASSETS, a list of
# "path|file" entries separated by "^", as bytes; the content type follows the file's extension.
string(REPLACE "^" ";" ASSETS "${ASSETS}")
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")
set(definitions "")
set(entries "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  string(REGEX MATCH "[^.]+$" extension "${file}")
  set(content_type "${types_${extension}}")
  if(content_type STREQUAL "")
    message(FATAL_ERROR "No content type for ${file}")
  endif()
  file(READ "${file}" bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(APPEND definitions "constexpr char kAsset${index}[] = {${bytes}};\n")
  string(APPEND entries "    Asset{\"${path}\", \"${content_type}\", std::string_view(kAsset${index}, ${length})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from src/ui/page/ by embed_assets.cmake; not to be edited.
#include \"ui/assets.hpp\"

#include <array>

namespace tovarlen::ui {
namespace {

${definitions}
constexpr std::array kAssets = {
${entries}};

}  // namespace

std::span<const Asset> assets() {
    return kAssets;
}

}  // namespace tovarlen::ui
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
