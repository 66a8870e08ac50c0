# What the Windows build takes instead of Debian's Linux libraries. Included by CMakeLists.txt
# when cross-building with cmake/mingw-w64-x86_64.cmake.
#
# - Boost: Debian ships no mingw build of it. Asio and Beast are header-only and Boost.JSON is
#   compiled from its own headers in one unit; the headers are those of the host's
#   libboost1.81-dev, reached through a folder of their own so that no other host header is seen.
# - qrcodegen: compiled from the copy in third_party/qrcodegen (from Debian's source package).
# - GoogleTest: compiled from Debian's googletest sources, for the tests that run under Wine.

# Beast's units exceed the section limit of the default PE object format.
add_compile_options(-Wa,-mbig-obj)
# Windows 10 is the oldest system the bridge supports; Asio wants to be told.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

set(AMBLA_HOST_BOOST_INCLUDE /usr/include CACHE PATH "Folder that holds the host's boost/ headers")
if(NOT EXISTS ${AMBLA_HOST_BOOST_INCLUDE}/boost/version.hpp)
  message(FATAL_ERROR "Boost headers not found in ${AMBLA_HOST_BOOST_INCLUDE} (install libboost1.81-dev)")
endif()
file(STRINGS ${AMBLA_HOST_BOOST_INCLUDE}/boost/version.hpp AMBLA_BOOST_VERSION REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" AMBLA_BOOST_VERSION "${AMBLA_BOOST_VERSION}")
if(AMBLA_BOOST_VERSION LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later needed, found ${AMBLA_BOOST_VERSION}")
endif()
set(AMBLA_BOOST_STAGE ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${AMBLA_BOOST_STAGE})
file(CREATE_LINK ${AMBLA_HOST_BOOST_INCLUDE}/boost ${AMBLA_BOOST_STAGE}/boost SYMBOLIC)

add_library(ambla_boost_json STATIC ${CMAKE_SOURCE_DIR}/third_party/boost_json/boost_json.cpp)
target_include_directories(ambla_boost_json SYSTEM PUBLIC ${AMBLA_BOOST_STAGE})
target_link_libraries(ambla_boost_json PUBLIC ws2_32 mswsock)
add_library(Boost::json ALIAS ambla_boost_json)

add_library(ambla_qrcodegen STATIC ${CMAKE_SOURCE_DIR}/third_party/qrcodegen/qrcodegen.cpp)
target_include_directories(ambla_qrcodegen SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/third_party/qrcodegen)
target_compile_options(ambla_qrcodegen PRIVATE -w)
add_library(PkgConfig::QRCODEGEN ALIAS ambla_qrcodegen)
