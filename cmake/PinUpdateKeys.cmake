# Makes FOLDER hold exactly the public keys listed in KEYS (each under its own file name):
# a key taken out of the list is no longer trusted by the next build. Run as
#   cmake -DFOLDER=... -DKEYS="a.pub;b.pub" -P PinUpdateKeys.cmake
# or included at configure time with the same two variables set.
file(MAKE_DIRECTORY "${FOLDER}")
set(pinned_names "")
foreach(key IN LISTS KEYS)
  if(NOT EXISTS "${key}" OR IS_DIRECTORY "${key}")
    message(FATAL_ERROR "The update key ${key} is not a file")
  endif()
  get_filename_component(name "${key}" NAME)
  if(name IN_LIST pinned_names)
    message(FATAL_ERROR "Two update keys are named ${name}; each key is pinned under its file name")
  endif()
  list(APPEND pinned_names "${name}")
  configure_file("${key}" "${FOLDER}/${name}" COPYONLY)
endforeach()
file(GLOB present RELATIVE "${FOLDER}" "${FOLDER}/*")
foreach(name IN LISTS present)
  if(NOT name IN_LIST pinned_names)
    file(REMOVE_RECURSE "${FOLDER}/${name}")
  endif()
endforeach()
