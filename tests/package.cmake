# Installation and packaging.
# install_tree: `cmake --install` of this build into a temporary prefix; checks the programs,
# desktop entry, icon sizes, AppStream metadata, manual pages, shell completion (by completing
# kivoip command lines) and package documents (any user).
add_test(NAME install_tree
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install --build ${PROJECT_BINARY_DIR})
set_tests_properties(install_tree PROPERTIES LABELS package TIMEOUT 120)

# package_install: builds a release build and its four Debian packages in its own directory,
# checks them with lintian, installs kivoip alone (no Qt Widgets or Qt GUI may come with it), then
# the others with apt-get, starts the installed programs (offscreen and on Xvfb) and removes the
# packages again. Root only; skipped otherwise, and when one of them is installed already.
# Runs alone: the release build would slow the timing-sensitive tests beside it.
add_test(NAME package_install
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-test ${PROJECT_BINARY_DIR}/package-build)
set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 1200 RUN_SERIAL TRUE
                     ENVIRONMENT OSTREL_NO_LOCK=1
                     SKIP_RETURN_CODE 77)
