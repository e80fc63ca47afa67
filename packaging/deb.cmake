# Packages a built program: its version stamp becomes the package's version, the changelog is
# written for it, cpack makes the .deb and lintian and check-deb.sh look at it.
execute_process(COMMAND ${PROGRAM} version OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT said MATCHES "^zvt (.+)$")
  message(FATAL_ERROR "${PROGRAM} version said: ${said}")
endif()
set(stamp "${CMAKE_MATCH_1}")
# A release label is a Debian version already; a build from git ("<rev>[+] <date>", "+" when
# the tree had changes) sorts by its date, before any release.
if(stamp MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  set(version "${stamp}")
elseif(stamp MATCHES "^([0-9a-f]+)(\\+?) ([0-9]+)-([0-9]+)-([0-9]+)$")
  set(version "0~git${CMAKE_MATCH_3}${CMAKE_MATCH_4}${CMAKE_MATCH_5}.${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_2)
    set(version "${version}+modified")
  endif()
else()
  set(version "0~dev")
endif()

string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${DOC}/changelog "zvt (${version}) unstable; urgency=medium

  * Built from zvt ${stamp}.

 -- zvt developers <zvt@example.org>  ${when}
")
execute_process(COMMAND gzip -9nf ${DOC}/changelog RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()

set(work ${BUILD}/pkg-work)
file(REMOVE_RECURSE ${work})
set(name zvt_${version}_amd64.deb)
execute_process(COMMAND cpack -G DEB -R ${version} -B ${work} -D CPACK_DEBIAN_FILE_NAME=${name}
                WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed")
endif()
# CPack gives any package with a shared object under /usr/lib postinst and postrm scripts that
# run ldconfig; the module is no library of the linker cache, so the package is built again
# without them (no maintainer script at all).
set(tree ${work}/tree)
execute_process(COMMAND dpkg-deb -R ${work}/${name} ${tree} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -R failed")
endif()
file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
file(REMOVE ${work}/${name})
execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${work}/${name} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -b failed")
endif()

file(MAKE_DIRECTORY ${OUT})
file(GLOB old ${OUT}/zvt_*_amd64.deb)
if(old)
  file(REMOVE ${old})
endif()
file(COPY_FILE ${work}/${name} ${OUT}/${name})
file(REMOVE_RECURSE ${work})
message(STATUS "package: ${OUT}/${name}")

if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --fail-on error ${OUT}/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian found errors in ${name}")
  endif()
else()
  message(WARNING "lintian is not installed: ${name} is not checked by it")
endif()
execute_process(COMMAND ${CHECK} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-deb.sh failed on ${name}")
endif()
