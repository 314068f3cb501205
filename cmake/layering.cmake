# Fails when a source file includes a header of a higher layer, or when code
# of a confined directory (VZ_CONFINED) includes a project path outside its list.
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

# Directories held to a narrower set than their layer allows: a directory,
# then the only project paths its code may include (its own among them).
# The daemon's packet engine stands on base, IP parsing and the pools and
# maps: never on the host, the device or the daemon's wiring.
set(VZ_CONFINED
  "nexmesh2/daemon/engine:base nexmesh2/protocol nexmesh2/pkgs/xmap nexmesh2/pkgs/xpool nexmesh2/daemon/engine")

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
  set(allowed)
  foreach(rule IN LISTS VZ_CONFINED)
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 dir)
    string(LENGTH "${dir}/" len)
    string(SUBSTRING "${f}" 0 ${len} head)
    if(head STREQUAL "${dir}/")
      list(GET parts 1 allowed)
      string(REPLACE " " ";" allowed "${allowed}")
    endif()
  endforeach()
  file(STRINGS "${ROOT}/${f}" incs REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS incs)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" inc "${line}")
    vz_layer_of("${inc}" to)
    if(allowed AND NOT to EQUAL -1)
      set(ok FALSE)
      foreach(dir IN LISTS allowed)
        string(LENGTH "${dir}/" len)
        string(SUBSTRING "${inc}" 0 ${len} head)
        if(head STREQUAL "${dir}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        message(SEND_ERROR "layering: ${f} includes ${inc}, outside what its directory may use")
        math(EXPR bad "${bad} + 1")
      endif()
    endif()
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
  message(FATAL_ERROR "layering: ${bad} includes out of place in ${n} files")
endif()
message(STATUS "layering: ${n} files, no include out of place")
