# Bundles the pages: esbuild writes the scripts and styles under dist/assets with hashed names,
# the names are filled into index.html and settings.html from esbuild's metafile, and the build
# fails unless dist holds exactly the seven files of the asset table. Prints each file's plain and
# brotli size.
#   cmake -DESBUILD=... -DBROTLI=... -DSOURCE_DIR=ui -DOUT_DIR=build/ui -DSTAMP=... -P bundle.cmake
cmake_minimum_required(VERSION 3.25)

set(dist "${OUT_DIR}/dist")
set(meta "${OUT_DIR}/meta.json")
file(REMOVE_RECURSE "${dist}")
file(REMOVE "${meta}")

execute_process(
  COMMAND "${ESBUILD}" "${SOURCE_DIR}/src/island/island.js" "${SOURCE_DIR}/src/settings/settings.js"
          --bundle --splitting --format=esm --minify --legal-comments=none --charset=utf8
          --target=es2020 --log-level=warning "--outdir=${dist}"
          "--entry-names=assets/[name]-[hash]" "--chunk-names=assets/format-[hash]"
          "--asset-names=assets/[name]-[hash]" "--metafile=${meta}"
  WORKING_DIRECTORY "${OUT_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "esbuild failed (${rc})")
endif()

# The outputs of the metafile, by role; paths in it are relative to OUT_DIR.
file(READ "${meta}" meta_text)
string(JSON n_outputs LENGTH "${meta_text}" outputs)
set(roles ISLAND_JS ISLAND_CSS SETTINGS_JS SETTINGS_CSS SHARED_JS)
set(pattern_ISLAND_JS "^dist/assets/island-[A-Z0-9]+\\.js$")
set(pattern_ISLAND_CSS "^dist/assets/island-[A-Z0-9]+\\.css$")
set(pattern_SETTINGS_JS "^dist/assets/settings-[A-Z0-9]+\\.js$")
set(pattern_SETTINGS_CSS "^dist/assets/settings-[A-Z0-9]+\\.css$")
set(pattern_SHARED_JS "^dist/assets/format-[A-Z0-9]+\\.js$")
math(EXPR last "${n_outputs} - 1")
foreach(i RANGE ${last})
  string(JSON out MEMBER "${meta_text}" outputs ${i})
  set(matched "")
  foreach(role IN LISTS roles)
    if(out MATCHES "${pattern_${role}}")
      if(DEFINED ${role})
        message(FATAL_ERROR "esbuild wrote a second ${role}: ${out} beside ${${role}}")
      endif()
      string(REGEX REPLACE "^dist" "" ${role} "${out}")
      set(matched "${role}")
    endif()
  endforeach()
  if(matched STREQUAL "")
    message(FATAL_ERROR "esbuild wrote ${out}, which is not one of the page assets (a second shared chunk, an asset or a source map)")
  endif()
endforeach()
foreach(role IN LISTS roles)
  if(NOT DEFINED ${role})
    message(FATAL_ERROR "esbuild wrote no ${role} (the pages' imports changed shape?)")
  endif()
endforeach()

configure_file("${SOURCE_DIR}/index.html" "${dist}/index.html" @ONLY)
configure_file("${SOURCE_DIR}/settings.html" "${dist}/settings.html" @ONLY)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dist}" "${dist}/*")
list(SORT files)
list(LENGTH files count)
set(expected index.html settings.html)
foreach(role IN LISTS roles)
  string(REGEX REPLACE "^/" "" rel "${${role}}")
  list(APPEND expected "${rel}")
endforeach()
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "ui/dist holds ${count} files, not the seven of the asset table:\n  ${files}")
endif()

# Sizes, plain and as the asset table stores them (brotli, best quality).
set(total_plain 0)
set(total_br 0)
set(report "")
foreach(f IN LISTS files)
  file(SIZE "${dist}/${f}" plain)
  execute_process(COMMAND "${BROTLI}" -q 11 -c "${dist}/${f}" OUTPUT_FILE "${OUT_DIR}/size.br"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${f}")
  endif()
  file(SIZE "${OUT_DIR}/size.br" br)
  math(EXPR total_plain "${total_plain} + ${plain}")
  math(EXPR total_br "${total_br} + ${br}")
  string(APPEND report "  /${f}: ${plain} bytes, ${br} brotli\n")
endforeach()
file(REMOVE "${OUT_DIR}/size.br")
message(STATUS "ui/dist:\n${report}  total: ${total_plain} bytes, ${total_br} brotli")
file(TOUCH "${STAMP}")
