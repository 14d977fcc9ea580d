# The DNS-SD client calls of dnssd.h: over avahi-daemon, and scripted for unit tests.
# An executable links exactly one of the two. Object libraries, so that the objects join the
# program whatever the order of the static libraries that call them.
find_package(Threads REQUIRED)

add_library(dnssd_avahi OBJECT ${CMAKE_CURRENT_LIST_DIR}/dnssd_avahi.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/reply_signal.h)
ostrel_folder_headers(dnssd_avahi PUBLIC)
target_link_libraries(dnssd_avahi PRIVATE PkgConfig::AVAHI Threads::Threads)

add_library(dnssd_fake OBJECT ${CMAKE_CURRENT_LIST_DIR}/dnssd_fake.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/reply_signal.h)
ostrel_folder_headers(dnssd_fake PUBLIC)
