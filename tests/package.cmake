# Installation and packaging.
# install_tree: `cmake --install` of this build into a temporary prefix; checks the programs,
# desktop entry, icon sizes, AppStream metadata, manual pages, shell completion (by completing
# kivoip command lines) and package documents (any user).
add_test(NAME install_tree
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install --build ${PROJECT_BINARY_DIR})
set_tests_properties(install_tree PROPERTIES LABELS package TIMEOUT 120)

# package_install: makes the four Debian packages of the release build (tests off) in
# OSTREL_PACKAGE_BUILD_DIR, building it there first if it is not built already; scripts/test
# points it at the -Werror release build it has just made, so that a test run builds one release
# tree. It checks the packages with lintian, installs kivoip alone (no Qt Widgets or Qt GUI may
# come with it), then the others with apt-get, starts the installed programs (offscreen and on
# Xvfb) and removes the packages again. Root only; skipped otherwise, and when one of them is
# installed already. Runs alone: a release build would slow the timing-sensitive tests beside it.
set(OSTREL_PACKAGE_BUILD_DIR ${PROJECT_BINARY_DIR}/package-build
    CACHE PATH "The release build (tests off) whose packages package_install makes and installs")
add_test(NAME package_install
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-test ${OSTREL_PACKAGE_BUILD_DIR})
set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 1200 RUN_SERIAL TRUE
                     ENVIRONMENT OSTREL_NO_LOCK=1
                     SKIP_RETURN_CODE 77)
