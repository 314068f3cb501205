# Fails when a source file includes a header of a higher layer.
#   cmake -DROOT=<repository> -P cmake/layering.cmake
#
# The layers, lowest first; a directory belongs to the longest prefix that
# names it. Code may include its own layer and those below. Test sources
# (*_test.cpp, *_fuzz.cpp, *_bench.cpp) sit above every layer and may
# include anything; test helpers (*_testing.h) are library code like any
# other, so a fixture that starts development servers lives in tools/.
set(VZ_LAYERS
  "base"
  # Leaves that stand on base alone: the build-time settings every layer
  # reads, and the HTTP server of the local API and the profiling listener.
  "internal/global pkg/httpserver"
  "libp2p"
  "nexmesh2"
  "zarvexcloud"
  "hubcli"
  "pkg"
  "config"
  "zarvexdrop"
  "internal"
  "cmd"
  "tools"
  "bench tests")

if(NOT ROOT)
  message(FATAL_ERROR "layering: -DROOT=<repository> is required")
endif()

# Layer of a repository-relative path, or -1 when it is not the project's.
function(vz_layer_of path out)
  set(best -1)
  set(best_len 0)
  set(i 0)
  foreach(layer IN LISTS VZ_LAYERS)
    string(REPLACE " " ";" dirs "${layer}")
    foreach(dir IN LISTS dirs)
      string(LENGTH "${dir}/" len)
      string(SUBSTRING "${path}" 0 ${len} head)
      if(head STREQUAL "${dir}/" AND len GREATER best_len)
        set(best ${i})
        set(best_len ${len})
      endif()
    endforeach()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

set(roots)
foreach(layer IN LISTS VZ_LAYERS)
  string(REPLACE " " ";" dirs "${layer}")
  foreach(dir IN LISTS dirs)
    list(APPEND roots "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp")
  endforeach()
endforeach()
file(GLOB_RECURSE files RELATIVE "${ROOT}" ${roots})

set(bad 0)
foreach(f IN LISTS files)
  if(f MATCHES "(^|/)node_modules/" OR f MATCHES "_(test|fuzz|bench)\\.cpp$")
    continue()
  endif()
  vz_layer_of("${f}" from)
  file(STRINGS "${ROOT}/${f}" incs REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS incs)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" inc "${line}")
    vz_layer_of("${inc}" to)
    if(to GREATER from)
      list(GET VZ_LAYERS ${from} from_name)
      list(GET VZ_LAYERS ${to} to_name)
      message(SEND_ERROR "layering: ${f} (${from_name}) includes ${inc} (${to_name}), a higher layer")
      math(EXPR bad "${bad} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files n)
if(bad GREATER 0)
  message(FATAL_ERROR "layering: ${bad} upward includes in ${n} files")
endif()
message(STATUS "layering: ${n} files, no upward include")
