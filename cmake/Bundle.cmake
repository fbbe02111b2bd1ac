# wardhost_add_bundle(<Name>
#   IDENTIFIER <bundle identifier>
#   LOCATION   APPLICATIONS | PLUGINS | NESTED <parent bundle dir relative to the root>
#   SOURCES    <sources...>
#   LIBRARIES  <link libraries...>
#   RESOURCES  <files copied into Contents/Resources>)
#
# Builds <Name> as an application bundle <Name>.app/Contents/{Info.plist,MacOS/<Name>,Resources/}
# inside ${WARDHOST_ROOT}, at the place it has in an install root, and installs the same tree
# under CMAKE_INSTALL_PREFIX.
function(wardhost_add_bundle name)
  cmake_parse_arguments(B "" "IDENTIFIER;LOCATION;NESTED" "SOURCES;LIBRARIES;RESOURCES" ${ARGN})
  if(B_LOCATION STREQUAL "APPLICATIONS")
    set(rel "Applications")
  elseif(B_LOCATION STREQUAL "PLUGINS")
    set(rel "Library/Internet Plug-Ins")
  elseif(B_LOCATION STREQUAL "NESTED")
    set(rel "${B_NESTED}")
  else()
    message(FATAL_ERROR "wardhost_add_bundle(${name}): LOCATION must be APPLICATIONS, PLUGINS or NESTED")
  endif()
  set(bundle_rel "${rel}/${name}.app")
  set(bundle_dir "${WARDHOST_ROOT}/${bundle_rel}")

  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${bundle_dir}/Contents/MacOS")

  set(BUNDLE_NAME "${name}")
  set(BUNDLE_IDENTIFIER "${B_IDENTIFIER}")
  set(BUNDLE_VERSION "${PROJECT_VERSION}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/Info.plist.in" "${bundle_dir}/Contents/Info.plist" @ONLY)

  file(MAKE_DIRECTORY "${bundle_dir}/Contents/Resources")
  set(copied "")
  foreach(res IN LISTS B_RESOURCES)
    get_filename_component(res_name "${res}" NAME)
    set(out "${bundle_dir}/Contents/Resources/${res_name}")
    add_custom_command(OUTPUT "${out}" COMMAND ${CMAKE_COMMAND} -E copy_if_different "${res}" "${out}"
                       DEPENDS "${res}" VERBATIM)
    list(APPEND copied "${out}")
  endforeach()
  if(copied)
    add_custom_target(${name}_resources DEPENDS ${copied})
    add_dependencies(${name} ${name}_resources)
  endif()

  install(DIRECTORY "${bundle_dir}" DESTINATION "${rel}" USE_SOURCE_PERMISSIONS
          PATTERN "*.app/*.app" EXCLUDE)
  set_property(GLOBAL APPEND PROPERTY WARDHOST_BUNDLES "${name}")
endfunction()

# wardhost_add_tool(<name> SOURCES ... LIBRARIES ...): a command-line tool in ${WARDHOST_ROOT}/bin.
function(wardhost_add_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${WARDHOST_ROOT}/bin")
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
