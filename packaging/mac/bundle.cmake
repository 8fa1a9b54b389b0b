# Lumaport.app: what its Info.plist says and which files it holds. Included by
# the build on macOS; run as a script on any system to lay the bundle out in
# a folder, without the programs, for the bundle test:
#   cmake -DSOURCE_DIR=<repository> -DSTAGE=<folder> -DVERSION=<x.y.z> -P packaging/mac/bundle.cmake
set(LUMAPORT_BUNDLE_ID app.lumaport.Lumaport)
set(LUMAPORT_BUNDLE_EXECUTABLE Lumaport)
set(LUMAPORT_BUNDLE_ICON icon.icns)
set(LUMAPORT_BUNDLE_MIN_MACOS 11.0)
# The type the receiver's mDNS burst asks for, as NSBonjourServices names it.
set(LUMAPORT_BONJOUR_SERVICE _orvel._tcp)

# Resources of Contents/, each as "source|place" (source relative to the repository).
set(LUMAPORT_BUNDLE_RESOURCES
  "apps/desktop/icons/icon.icns|Resources"
  "packaging/mac/ru.lproj/InfoPlist.strings|Resources/ru.lproj"
  "packaging/mac/en.lproj/InfoPlist.strings|Resources/en.lproj")
# Programs in Contents/MacOS: the application and the command-line sender.
set(LUMAPORT_BUNDLE_PROGRAMS ${LUMAPORT_BUNDLE_EXECUTABLE} lumaport-send)

# Writes the Info.plist for `version` to `out`.
function(lumaport_bundle_info_plist source_dir version out)
  set(LUMAPORT_BUNDLE_VERSION ${version})
  configure_file(${source_dir}/packaging/mac/Info.plist.in ${out} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  set(contents ${STAGE}/Lumaport.app/Contents)
  file(REMOVE_RECURSE ${STAGE}/Lumaport.app)
  lumaport_bundle_info_plist(${SOURCE_DIR} ${VERSION} ${contents}/Info.plist)
  foreach(entry IN LISTS LUMAPORT_BUNDLE_RESOURCES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 source)
    list(GET parts 1 place)
    file(COPY ${SOURCE_DIR}/${source} DESTINATION ${contents}/${place})
  endforeach()
  foreach(program IN LISTS LUMAPORT_BUNDLE_PROGRAMS)
    file(MAKE_DIRECTORY ${contents}/MacOS)
    file(TOUCH ${contents}/MacOS/${program})
  endforeach()
endif()
