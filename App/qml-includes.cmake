# Qt's type registration includes the headers of QML types by file name only.
target_include_directories(quorlin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR})
