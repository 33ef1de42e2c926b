# CPack pre-build script: adds the Debian files to the .deb's staging tree
# (CPACK_TEMPORARY_INSTALL_DIRECTORY, holding usr/...) and compresses its
# manual pages; other generators' trees are left alone. deb_package.cmake
# says what and why.
#   staging usr/share/man/man1/kelto_sim.1 -> usr/share/man/man1/kelto_sim.1.gz
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(doc ${root}/usr/share/doc/kelto)

# Writes gzip -9n of FILE to OUT (no name, no time stamp: reproducible).
function(kelto_gzip file out)
  execute_process(COMMAND gzip -9n -c ${file} OUTPUT_FILE ${out} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file}: ${status}")
  endif()
  file(CHMOD ${out} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Copies FILE to DIR/NAME, mode 0644.
function(kelto_put file dir name)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${file} ${dir}/${name})
  file(CHMOD ${dir}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB pages ${root}/usr/share/man/man*/*.[1-9])
foreach(page ${pages})
  kelto_gzip(${page} ${page}.gz)
  file(REMOVE ${page})
endforeach()

kelto_put(${CPACK_KELTO_DEB_DIR}/copyright ${doc} copyright)
kelto_gzip(${CPACK_KELTO_DEB_DIR}/changelog ${doc}/changelog.Debian.gz)
kelto_put(${CPACK_KELTO_DEB_DIR}/lintian-overrides ${root}/usr/share/lintian/overrides kelto)
if(CPACK_KELTO_DEB_WEB)
  kelto_put(${CPACK_KELTO_DEB_DIR}/kelto-web.service ${root}/usr/lib/systemd/system
            kelto-web.service)
  kelto_put(${CPACK_KELTO_DEB_DIR}/kelto-web.default ${root}/etc/default kelto-web)
endif()
