# The compiled-in page. npm builds ui/ into ui/dist (tsc --noEmit, then vite), our own tool
# compresses every file of it into a generated table, and tavro_page_assets is that table.
# Without ui/package.json (or with TAVRO_BUILD_PAGE off) a one-file placeholder page stands in.

add_executable(tavro_embed_assets tools/embed_assets.cpp src/shell/media_type.cpp)
target_include_directories(tavro_embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tavro_embed_assets PRIVATE PkgConfig::BROTLIENC tavro_warnings)

set(page_dir ${CMAKE_SOURCE_DIR}/ui)
set(page_stamp ${CMAKE_BINARY_DIR}/page/dist.stamp)
if(TAVRO_BUILD_PAGE AND EXISTS ${page_dir}/package.json)
  find_program(NPM npm REQUIRED)
  set(page_dist ${page_dir}/dist)
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS ${page_dir}/src/* ${page_dir}/public/*)
  list(FILTER page_inputs EXCLUDE REGEX "\\.test\\.tsx?$")
  file(GLOB page_configs CONFIGURE_DEPENDS ${page_dir}/*.json ${page_dir}/*.ts ${page_dir}/index.html)
  # npm ci only when the lock is newer than what node_modules holds.
  add_custom_command(
    OUTPUT ${page_stamp}
    COMMAND sh -c "if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then ${NPM} ci --no-audit --no-fund; fi"
    COMMAND ${NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    WORKING_DIRECTORY ${page_dir}
    DEPENDS ${page_inputs} ${page_configs}
    COMMENT "Building the page (npm run build)"
    VERBATIM)
else()
  set(page_dist ${CMAKE_BINARY_DIR}/page/placeholder)
  file(WRITE ${page_dist}/index.html
       "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"UTF-8\"><title>Tavro SSH</title></head>\n"
       "<body><div id=\"root\">Tavro</div></body>\n</html>\n")
  add_custom_command(OUTPUT ${page_stamp} COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
                     DEPENDS ${page_dist}/index.html)
endif()

set(page_table ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${page_table}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tavro_embed_assets ${page_dist} ${page_table}
  DEPENDS tavro_embed_assets ${page_stamp}
  COMMENT "Compressing the page into the asset table"
  VERBATIM)

add_library(tavro_page_assets STATIC ${page_table})
target_include_directories(tavro_page_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
