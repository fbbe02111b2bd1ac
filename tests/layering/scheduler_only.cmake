# The programs make their timers and background loops through the services' scheduler only: no
# source of theirs names RepeatingTimer, a GLib timeout or a thread of its own. The overlay's image
# loader is the one exception, a one-shot worker for a blocking fetch, not repeating work.
# Run as: cmake -DSOURCE_DIR=<tree> -P scheduler_only.cmake
cmake_minimum_required(VERSION 3.20)
set(allowed "watermark/image_loader.h" "watermark/image_loader.cpp")
set(found "")
foreach(folder agent watermark captureguard watchdogs alerts tools common)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    if(source IN_LIST allowed)
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "RepeatingTimer|std::j?thread|g_timeout_add")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${source}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "timers and threads made outside platform::Scheduler:${found}")
endif()
message(STATUS "every program timer and loop comes from the scheduler")
