# Resources of ambla.exe: the icon group "APP", drawn at build time by scripts/render-icons.py
# (the drawing of the page's icons) and packed by icotool, and the French version record.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(AMBLA_ICOTOOL icotool REQUIRED)

set(AMBLA_ICON_DIR ${CMAKE_BINARY_DIR}/generated/icon)
set(AMBLA_ICON_FILE ${AMBLA_ICON_DIR}/ambla.ico)
set(AMBLA_ICON_IMAGES)
set(AMBLA_ICON_BITMAPS)
foreach(size 256 128 64 48 32 24 16)
  set(image ${AMBLA_ICON_DIR}/app-${size}.png)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${AMBLA_ICON_DIR}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/render-icons.py --size ${size} --depth 8 --out ${image}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/render-icons.py
    VERBATIM)
  list(APPEND AMBLA_ICON_IMAGES ${image})
  # The largest image stays PNG inside the icon; the others become 32-bit bitmaps.
  if(size EQUAL 256)
    list(APPEND AMBLA_ICON_BITMAPS --raw=${image})
  else()
    list(APPEND AMBLA_ICON_BITMAPS ${image})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${AMBLA_ICON_FILE}
  COMMAND ${AMBLA_ICOTOOL} --create --output=${AMBLA_ICON_FILE} ${AMBLA_ICON_BITMAPS}
  DEPENDS ${AMBLA_ICON_IMAGES}
  VERBATIM)

set(AMBLA_RESOURCES ${CMAKE_BINARY_DIR}/generated/resources_windows.rc)
configure_file(${CMAKE_SOURCE_DIR}/src/app/resources_windows.rc.in ${AMBLA_RESOURCES} @ONLY)
set_source_files_properties(${AMBLA_RESOURCES} PROPERTIES OBJECT_DEPENDS ${AMBLA_ICON_FILE})
target_sources(ambla PRIVATE ${AMBLA_RESOURCES})
