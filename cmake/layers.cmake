# The bridge's layers, each one library that sees only its own folder and the folders of the
# layers it is given as below it, so that an #include against the order fails to compile
# ("fatal error: http/server.hpp: No such file or directory").
#
# Sources include by folder ("ble/link.hpp"). The source tree's src/ is never on the include
# path: each folder gets an include root in the build, holding one link named after the folder
# to src/FOLDER, and a library sees its own root and, through the layers it links, theirs.
# Included by CMakeLists.txt.

set(AMBLA_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# The include root that shows src/FOLDER (and nothing else) as FOLDER/.
function(ambla_layer_root folder out)
  set(root ${AMBLA_LAYER_ROOTS}/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# ambla_layer(NAME [FOLDER folder] [SOURCES files...] [BELOW layers...] [USES libraries...])
#
# The library ambla_NAME, seeing src/FOLDER (FOLDER is NAME unless given) and the layers named
# in BELOW (by NAME, with what they see in turn), linked with the outside libraries in USES.
# Without a SOURCES argument its sources are src/FOLDER/*.cpp, so a new file in a layer's folder
# needs no change here. While a layer has no sources yet it is an interface library, which lets
# the layers above name it already.
function(ambla_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "FOLDER" "SOURCES;BELOW;USES")
  if(NOT layer_FOLDER)
    set(layer_FOLDER ${name})
  endif()
  if(NOT layer_SOURCES AND NOT "SOURCES" IN_LIST layer_KEYWORDS_MISSING_VALUES)
    file(GLOB layer_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer_FOLDER}/*.cpp)
  endif()
  ambla_layer_root(${layer_FOLDER} root)
  list(TRANSFORM layer_BELOW PREPEND ambla_)
  if(layer_SOURCES)
    add_library(ambla_${name} STATIC ${layer_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(ambla_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(ambla_${name} ${scope} ${root})
  target_link_libraries(ambla_${name} ${scope} ${layer_BELOW} ${layer_USES})
endfunction()
