# quorlin_add_layer(<target> SOURCES <files...>)
# One folder of the application as a static library, called from that folder's
# CMakeLists.txt. Its headers are included from the source root
# ("Core/Data/Message.h"), but the root itself is on no include path: the
# library exports a directory of its own that holds only a link to its folder,
# so a header resolves only in targets that link the library.
function(quorlin_add_layer target)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
  endif()
  if(NOT current STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    file(REMOVE ${link})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
  endif()

  qt_add_library(${target} STATIC ${L_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# quorlin_layer_qml(<target> URI <uri> QML_FILES <files...> [DEPENDENCIES <uris...>])
# The QML module that <target> backs: its QML files and the C++ types marked
# QML_ELEMENT in its sources. A file that starts with "pragma Singleton" is a
# singleton. The plugin is <target>plugin, linked by whatever loads the views.
function(quorlin_layer_qml target)
  cmake_parse_arguments(Q "" "URI" "QML_FILES;DEPENDENCIES" ${ARGN})
  foreach(f IN LISTS Q_QML_FILES)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${f} singleton REGEX "^pragma Singleton")
    if(singleton)
      set_source_files_properties(${f} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
    endif()
  endforeach()
  string(REPLACE "." "/" uri_path ${Q_URI})
  qt_add_qml_module(${target}
    URI ${Q_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/${uri_path}
    QML_FILES ${Q_QML_FILES}
    DEPENDENCIES ${Q_DEPENDENCIES}
  )
  # Qt's type registration includes the headers of QML types by file name only.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
