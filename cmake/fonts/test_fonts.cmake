# The fonts every test program draws with: the files of the Debian font
# packages scripts/bootstrap installs, linked into <build>/test-fonts/files,
# and a fontconfig configuration naming that folder alone (the host's
# /etc/fonts is never read), handed to the tests as FONTCONFIG_FILE.
set(MORVE_TEST_FONT_FILES
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf
  /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc
  /usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc
  /usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc)

set(MORVE_TEST_FONT_FOLDER ${CMAKE_BINARY_DIR}/test-fonts/files)
set(MORVE_TEST_FONT_CACHE ${CMAKE_BINARY_DIR}/test-fonts/cache)
set(MORVE_TEST_FONTCONFIG_FILE ${CMAKE_BINARY_DIR}/test-fonts/fonts.conf)
file(REMOVE_RECURSE ${MORVE_TEST_FONT_FOLDER} ${MORVE_TEST_FONT_CACHE})
file(MAKE_DIRECTORY ${MORVE_TEST_FONT_FOLDER} ${MORVE_TEST_FONT_CACHE})
foreach(font IN LISTS MORVE_TEST_FONT_FILES)
  if(EXISTS ${font})
    get_filename_component(name ${font} NAME)
    file(CREATE_LINK ${font} ${MORVE_TEST_FONT_FOLDER}/${name} SYMBOLIC)
  else()
    message(WARNING "${font} is missing: the window tests' pictures need it (run scripts/bootstrap)")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts.conf.in ${MORVE_TEST_FONTCONFIG_FILE} @ONLY)
