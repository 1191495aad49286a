# Third-party libraries, all from Debian packages (see scripts/bootstrap).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(ZLIB REQUIRED)
if(WIN32)
  # TLS listeners: OpenSSL's static libraries, cross-built by
  # scripts/build-windows, so the executable needs no DLLs of its own.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL REQUIRED)
else()
  find_package(OpenSSL)  # TLS listeners only when present
endif()
find_package(PkgConfig REQUIRED)

# Header-only: RapidJSON, toml++, fmt (FMT_HEADER_ONLY), Asio/Beast.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(itemgate_headers INTERFACE)
target_include_directories(itemgate_headers INTERFACE ${RAPIDJSON_INCLUDE_DIR} ${TOMLPP_INCLUDE_DIR} ${FMT_INCLUDE_DIR})
target_compile_definitions(itemgate_headers INTERFACE TOML_HEADER_ONLY=1 RAPIDJSON_HAS_STDSTRING=1)
if(WIN32)
  # Compiled fmt (built for mingw by scripts/build-windows); elsewhere header-only.
  find_library(FMT_LIBRARY NAMES fmt REQUIRED)
  target_link_libraries(itemgate_headers INTERFACE ${FMT_LIBRARY})
endif()

find_library(PUGIXML_LIBRARY NAMES pugixml REQUIRED)
find_path(PUGIXML_INCLUDE_DIR pugixml.hpp REQUIRED)
add_library(pugixml_dep INTERFACE)
target_link_libraries(pugixml_dep INTERFACE ${PUGIXML_LIBRARY})
target_include_directories(pugixml_dep INTERFACE ${PUGIXML_INCLUDE_DIR})

find_library(YAMLCPP_LIBRARY NAMES yaml-cpp REQUIRED)
find_path(YAMLCPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
add_library(yamlcpp_dep INTERFACE)
target_link_libraries(yamlcpp_dep INTERFACE ${YAMLCPP_LIBRARY})
target_include_directories(yamlcpp_dep INTERFACE ${YAMLCPP_INCLUDE_DIR})

if(WIN32)
  add_library(odbc_dep INTERFACE)
  target_link_libraries(odbc_dep INTERFACE odbc32)
  add_library(net_dep INTERFACE)
  target_link_libraries(net_dep INTERFACE ws2_32 mswsock)
else()
  find_library(ODBC_LIBRARY NAMES odbc REQUIRED)
  add_library(odbc_dep INTERFACE)
  target_link_libraries(odbc_dep INTERFACE ${ODBC_LIBRARY})
  add_library(net_dep INTERFACE)
  find_library(SQLITE3_LIBRARY NAMES sqlite3)
  find_package(CURL)
endif()

if(ITEMGATE_TESTS)
  find_package(GTest REQUIRED)
endif()
