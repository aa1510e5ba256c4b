# The keychain talks to the desktop's Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(quorlin_core PUBLIC PkgConfig::LIBSECRET)
