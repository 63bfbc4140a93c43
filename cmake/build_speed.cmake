# What keeps a cold build of the whole tree short, applied to every target at the end of the
# configuration, so that a folder's CMakeLists.txt only says what it builds.
#
# - Test code (everything below tests/) is compiled without optimisation: a test's own code
#   is not what it measures, and its compile time is mostly the optimiser and debug info of
#   GoogleTest's and Qt's templates. The libraries under test keep the build type's flags.
# - A target with several sources precompiles the heavy library headers (Qt, GoogleTest,
#   Boost) that two or more of its sources include, so that each is parsed once per target.

option(OSTREL_PRECOMPILE_HEADERS "Precompile the library headers that a target's sources share" ON)

# Every build-system target made in `dir` and the folders below it.
function(ostrel_targets_below dir result)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ostrel_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${result} ${targets} PARENT_SCOPE)
endfunction()

# The library headers worth precompiling: Qt's, GoogleTest's and Boost's.
set(OSTREL_PCH_HEADER_REGEX "^(Q[A-Za-z]+|Qt[A-Za-z]+/[A-Za-z_.]+|gtest/gtest\\.h|gmock/gmock\\.h|boost/[A-Za-z0-9_/.]+)$")

# The heavy headers that at least two of `sources` (absolute paths) include, in the order
# first seen.
function(ostrel_shared_headers sources result)
  set(seen "")
  set(shared "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
    set(own "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
      if(header MATCHES "${OSTREL_PCH_HEADER_REGEX}" AND NOT header IN_LIST own)
        list(APPEND own ${header})
      endif()
    endforeach()
    foreach(header IN LISTS own)
      if(header IN_LIST seen)
        if(NOT header IN_LIST shared)
          list(APPEND shared ${header})
        endif()
      else()
        list(APPEND seen ${header})
      endif()
    endforeach()
  endforeach()
  set(${result} ${shared} PARENT_SCOPE)
endfunction()

function(ostrel_tune_targets top)
  ostrel_targets_below(${top} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(listed ${target} SOURCES)
    set(sources "")
    foreach(source IN LISTS listed)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      if(EXISTS ${source})
        list(APPEND sources ${source})
      endif()
    endforeach()
    if(NOT sources)
      continue()
    endif()

    string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/tests/" at)
    if(at EQUAL 0)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0>)
    endif()

    list(LENGTH sources count)
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      math(EXPR count "${count} + 1")  # the target's moc output is compiled too
    endif()
    if(OSTREL_PRECOMPILE_HEADERS AND count GREATER 1)
      ostrel_shared_headers("${sources}" headers)
      if(headers)
        list(TRANSFORM headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:<\\1>>")
        target_precompile_headers(${target} PRIVATE ${headers})
      endif()
    endif()
  endforeach()
endfunction()
