# Run by ctest with -P: SOURCE_DIR, BUILD_DIR (the built project), BUILT_SHARED, CONSUMER_DIR,
# WORK_DIR, CXX, GENERATOR.
#
# Installs the library as built, and as the other kind (static or shared), into temporary
# prefixes and builds small consumers and the README's program against each, once through
# find_package(Quorel) and once through pkg-config; starts the tool of the shared install, moved
# elsewhere, without LD_LIBRARY_PATH; compares the shared library's exports with the committed
# list. Then makes the Debian packages, checks what each holds and, as root, installs them into
# this system with apt, uses them as the README says, and removes them again.
cmake_minimum_required(VERSION 3.21)

set(PURGE_ON_FAILURE "")

# Ends the test. Packages this test installed are removed first.
function(fail)
  if(PURGE_ON_FAILURE)
    execute_process(COMMAND apt-get -o DPkg::Lock::Timeout=600 purge -y -qq ${PURGE_ON_FAILURE}
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
  message(FATAL_ERROR ${ARGN})
endfunction()

function(run)
  cmake_parse_arguments(R "" "WHAT;OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE Result OUTPUT_VARIABLE Out
                  ERROR_VARIABLE Out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT Result EQUAL 0)
    fail("${R_WHAT} failed (${Result}):\n${Out}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${Out}" PARENT_SCOPE)
  endif()
endfunction()

# The README's program: its first C++ block, written to ReadmeSource.
file(READ ${SOURCE_DIR}/README.md Readme)
string(FIND "${Readme}" "```cpp\n" Start)
if(Start EQUAL -1)
  fail("README.md holds no C++ program")
endif()
math(EXPR Start "${Start} + 7")
string(SUBSTRING "${Readme}" ${Start} -1 Readme)
string(FIND "${Readme}" "```" End)
string(SUBSTRING "${Readme}" 0 ${End} Readme)
set(ReadmeSource ${WORK_DIR}/readme/main.cpp)

# Runs the README's program in a folder of its own: it prints the values it read and saves.
function(run_readme What Program)
  set(Dir ${WORK_DIR}/readme-run)
  file(REMOVE_RECURSE ${Dir})
  file(MAKE_DIRECTORY ${Dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN} ${Program} WORKING_DIRECTORY ${Dir}
                  RESULT_VARIABLE Result OUTPUT_VARIABLE Out ERROR_VARIABLE Err)
  if(NOT Result EQUAL 0 OR NOT Out STREQUAL "Untitled: 640 at 1\n"
     OR NOT EXISTS ${Dir}/settings.quorel)
    fail("${What}: the README's program (${Result}) printed \"${Out}\" ${Err}")
  endif()
endfunction()

# Builds and runs the consumers against the install under Prefix, the two ways the README gives:
# find_package(Quorel) with CMAKE_PREFIX_PATH, and
#   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs quorel) -o main
# with PKG_CONFIG_PATH. Kind is "static" or "shared": the library that must be there.
function(check_install Name Prefix Kind)
  set(Work ${WORK_DIR}/${Name})
  file(GLOB_RECURSE HeaderFiles RELATIVE ${Prefix}/include ${Prefix}/include/*)
  if(NOT HeaderFiles STREQUAL "quorel/Quorel.h")
    fail("${Name}: installed headers: ${HeaderFiles}; expected quorel/Quorel.h alone")
  endif()
  if(Kind STREQUAL "static")
    file(GLOB_RECURSE Libraries ${Prefix}/*libquorel.a)
  else()
    file(GLOB_RECURSE Libraries ${Prefix}/*libquorel.so)
  endif()
  if(NOT Libraries)
    fail("${Name}: no ${Kind} libquorel under ${Prefix}")
  endif()

  run(WHAT "${Name}: configuring the CMake consumer"
      COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${Work}/cmake-build -G ${GENERATOR}
              -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${Prefix}
              -DREADME_SOURCE=${ReadmeSource})
  run(WHAT "${Name}: building the CMake consumer" COMMAND ${CMAKE_COMMAND} --build ${Work}/cmake-build)
  run(WHAT "${Name}: running the CMake consumer"
      COMMAND ${Work}/cmake-build/consumer ${Work}/cmake.quorel)
  run(WHAT "${Name}: running the consumer of <Quorel.h>" COMMAND ${Work}/cmake-build/legacy)
  run_readme("${Name}, CMake" ${Work}/cmake-build/readme)

  file(GLOB_RECURSE PcFiles ${Prefix}/*/quorel.pc)
  list(LENGTH PcFiles PcCount)
  if(NOT PcCount EQUAL 1)
    fail("${Name}: expected one installed quorel.pc, found: ${PcFiles}")
  endif()
  get_filename_component(PcDir ${PcFiles} DIRECTORY)
  get_filename_component(LibDir ${PcDir} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${PcDir})
  # Plain --cflags --libs, as the README says: a static library must link without --static.
  run(WHAT "${Name}: pkg-config --cflags --libs quorel" OUTPUT Flags
      COMMAND ${PKG_CONFIG} --cflags --libs quorel)
  # The package is relocatable: its paths follow the prefix it was installed in.
  string(REGEX MATCH "-I([^ ]+)" IncludeFlag "${Flags}")
  cmake_path(SET IncludeDir NORMALIZE "${CMAKE_MATCH_1}")
  cmake_path(SET Expected NORMALIZE "${Prefix}/include")
  if(NOT IncludeDir STREQUAL Expected)
    fail("${Name}: quorel.pc does not point into the prefix it was installed in "
         "(${Prefix}): ${Flags}")
  endif()
  separate_arguments(FlagList UNIX_COMMAND "${Flags}")
  run(WHAT "${Name}: building the pkg-config consumer (flags: ${Flags})"
      COMMAND ${CXX} -std=c++20 ${CONSUMER_DIR}/main.cpp ${FlagList} -o ${Work}/pc-consumer)
  run(WHAT "${Name}: building the pkg-config consumer of <Quorel.h>"
      COMMAND ${CXX} -std=c++20 ${CONSUMER_DIR}/legacy.cpp ${FlagList} -o ${Work}/pc-legacy)
  run(WHAT "${Name}: building the README's program with pkg-config"
      COMMAND ${CXX} -std=c++20 ${ReadmeSource} ${FlagList} -o ${Work}/pc-readme)
  run(WHAT "${Name}: running the pkg-config consumer"
      COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LibDir}
              ${Work}/pc-consumer ${Work}/pkg-config.quorel)
  run_readme("${Name}, pkg-config" ${Work}/pc-readme LD_LIBRARY_PATH=${LibDir})
  unset(ENV{PKG_CONFIG_PATH})
endfunction()

# The exports of the shared library Library against the committed list of its soname: every
# public line must still be exported, nothing outside the library's own names may be.
function(check_exports Library)
  run(WHAT "readelf -d ${Library}" OUTPUT Dynamic COMMAND readelf -d ${Library})
  string(REGEX MATCH "soname: \\[(libquorel\\.so\\.[0-9]+)\\]" Soname "${Dynamic}")
  set(Soname ${CMAKE_MATCH_1})
  string(REGEX REPLACE ".*\\." "" Number "${Soname}")
  set(Soversion ${Number} PARENT_SCOPE)
  set(ListFile ${SOURCE_DIR}/tests/package/${Soname}.symbols)
  if(NOT Soname OR NOT EXISTS ${ListFile})
    fail("the shared library's soname is \"${Soname}\", but there is no list of its exports "
         "(${ListFile}): a new soname takes a new list")
  endif()
  run(WHAT "nm -D" OUTPUT Nm COMMAND nm -D --defined-only -C ${Library})
  string(REPLACE "\n" ";" NmLines "${Nm}")
  set(Exported "")
  foreach(Line IN LISTS NmLines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" Name "${Line}")
    list(APPEND Exported "${Name}")
    if(NOT Name MATCHES "^((typeinfo name|typeinfo|vtable) for )?quorel::" OR Name MATCHES "quorel::detail::")
      fail("${Soname} exports \"${Name}\", which is not the library's interface")
    endif()
  endforeach()
  file(STRINGS ${ListFile} Listed)
  set(Missing "")
  set(Known "")
  foreach(Line IN LISTS Listed)
    if(Line MATCHES "^#" OR Line STREQUAL "")
      continue()
    endif()
    if(Line MATCHES "^private: (.*)")
      list(APPEND Known "${CMAKE_MATCH_1}")
      continue()
    endif()
    list(APPEND Known "${Line}")
    list(FIND Exported "${Line}" At)
    if(At EQUAL -1)
      list(APPEND Missing "${Line}")
    endif()
  endforeach()
  if(Missing)
    string(REPLACE ";" "\n  " Missing "${Missing}")
    fail("${Soname} no longer exports what programs built against it use:\n  ${Missing}\n"
         "Keep them, or raise QUOREL_SOVERSION in store/CMakeLists.txt and list the new "
         "library's exports.")
  endif()
  foreach(Name IN LISTS Exported)
    list(FIND Known "${Name}" At)
    if(At EQUAL -1)
      message(WARNING "${Soname} exports \"${Name}\", which ${ListFile} does not list: add it")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/readme)
file(WRITE ${ReadmeSource} "${Readme}")
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
cmake_host_system_information(RESULT Cores QUERY NUMBER_OF_LOGICAL_CORES)
if(Cores GREATER 6)
  set(Cores 6)
endif()

# The library as built here.
if(BUILT_SHARED)
  set(BuiltKind shared)
  set(OtherKind static)
  set(OtherShared OFF)
else()
  set(BuiltKind static)
  set(OtherKind shared)
  set(OtherShared ON)
endif()
run(WHAT "install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix-${BuiltKind})
check_install(${BuiltKind} ${WORK_DIR}/prefix-${BuiltKind} ${BuiltKind})

# The other kind, built afresh: the library, and the tool with a shared one.
run(WHAT "configuring the ${OtherKind} library"
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-${OtherKind} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=${OtherShared}
            -DQUOREL_BUILD_TESTS=OFF -DQUOREL_BUILD_APP=OFF -DQUOREL_BUILD_TOOLS=${OtherShared})
run(WHAT "building the ${OtherKind} library"
    COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build-${OtherKind} -j ${Cores})
run(WHAT "installing the ${OtherKind} library"
    COMMAND ${CMAKE_COMMAND} --install ${WORK_DIR}/build-${OtherKind} --prefix ${WORK_DIR}/prefix-${OtherKind})
check_install(${OtherKind} ${WORK_DIR}/prefix-${OtherKind} ${OtherKind})

# The shared install: its exports, and its tool started from wherever the install moved, with no
# help finding the library.
set(Shared ${WORK_DIR}/prefix-shared)
file(GLOB_RECURSE SharedLibrary ${Shared}/*libquorel.so)
check_exports(${SharedLibrary})
file(RENAME ${Shared} ${WORK_DIR}/moved)
run(WHAT "the tool of a shared install, moved, without LD_LIBRARY_PATH" OUTPUT Version
    COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK_DIR}/moved/bin/quorel --version)
if(NOT Version MATCHES "^quorel [0-9]")
  fail("the tool of the shared install says: ${Version}")
endif()

# The Debian packages: three, named as Debian names a library's.
run(WHAT "scripts/package" OUTPUT PackageOut
    COMMAND ${CMAKE_COMMAND} -E env JOBS=${Cores} ${SOURCE_DIR}/scripts/package ${WORK_DIR}/build-deb)
set(Runtime libquorel${Soversion})
file(GLOB Debs ${WORK_DIR}/build-deb/*.deb)
set(Names "")
foreach(Deb IN LISTS Debs)
  get_filename_component(File ${Deb} NAME)
  string(REGEX REPLACE "_.*" "" Name "${File}")
  list(APPEND Names ${Name})
  set(Deb_${Name} ${Deb})
endforeach()
list(SORT Names)
set(Expected ${Runtime} libquorel-dev quorel)
list(SORT Expected)
if(NOT Names STREQUAL Expected)
  fail("scripts/package made ${Names}, not ${Expected}:\n${PackageOut}")
endif()

# What each package holds, its copyright file and its relations.
set(Files_${Runtime} "usr/lib/[^/]+/libquorel\\.so\\.[0-9]+" "usr/lib/[^/]+/libquorel\\.so\\.[0-9.]+")
set(Files_libquorel-dev "usr/include/quorel/Quorel\\.h" "usr/lib/[^/]+/libquorel\\.so"
    "usr/lib/[^/]+/libquorel\\.a" "usr/lib/[^/]+/pkgconfig/quorel\\.pc"
    "usr/lib/[^/]+/cmake/Quorel/[A-Za-z-]+\\.cmake")
set(Files_quorel "usr/bin/quorel" "usr/share/man/man1/quorel\\.1\\.gz"
    "usr/share/bash-completion/completions/quorel")
set(Depends_libquorel-dev "${Runtime} \\(= [0-9.]+\\)")
set(Depends_quorel "${Runtime} \\(= [0-9.]+\\)")
set(Depends_${Runtime} "zlib1g.*libpugixml|libpugixml.*zlib1g")
file(READ ${SOURCE_DIR}/LICENSE License)
foreach(Name IN LISTS Names)
  set(Unpacked ${WORK_DIR}/unpacked/${Name})
  file(MAKE_DIRECTORY ${Unpacked})
  run(WHAT "dpkg-deb -x ${Name}" COMMAND dpkg-deb -x ${Deb_${Name}} ${Unpacked})
  file(GLOB_RECURSE Held LIST_DIRECTORIES false RELATIVE ${Unpacked} ${Unpacked}/*)
  foreach(Path IN LISTS Held)
    if(Path STREQUAL "usr/share/doc/${Name}/copyright")
      continue()
    endif()
    set(Matched FALSE)
    foreach(Pattern IN LISTS Files_${Name})
      if(Path MATCHES "^${Pattern}$")
        set(Matched TRUE)
      endif()
    endforeach()
    if(NOT Matched)
      fail("${Name} holds ${Path}, which belongs elsewhere")
    endif()
  endforeach()
  foreach(Pattern IN LISTS Files_${Name})
    set(Matched FALSE)
    foreach(Path IN LISTS Held)
      if(Path MATCHES "^${Pattern}$")
        set(Matched TRUE)
      endif()
    endforeach()
    if(NOT Matched)
      fail("${Name} holds nothing like ${Pattern}: ${Held}")
    endif()
  endforeach()
  if(NOT EXISTS ${Unpacked}/usr/share/doc/${Name}/copyright)
    fail("${Name} has no copyright file")
  endif()
  file(READ ${Unpacked}/usr/share/doc/${Name}/copyright Copyright)
  if(NOT Copyright STREQUAL License)
    fail("${Name}'s copyright file is not LICENSE")
  endif()
  run(WHAT "dpkg-deb -f ${Name}" OUTPUT Depends COMMAND dpkg-deb -f ${Deb_${Name}} Depends)
  if(NOT Depends MATCHES "${Depends_${Name}}")
    fail("${Name} depends on \"${Depends}\"; expected ${Depends_${Name}}")
  endif()
endforeach()
run(WHAT "dpkg-deb -f quorel" OUTPUT Recommends COMMAND dpkg-deb -f ${Deb_quorel} Recommends)
if(NOT Recommends STREQUAL "bash-completion")
  fail("quorel recommends \"${Recommends}\", not bash-completion")
endif()
file(READ ${WORK_DIR}/unpacked/quorel/usr/share/man/man1/quorel.1.gz Manual HEX LIMIT 2)
if(NOT Manual STREQUAL "1f8b")
  fail("the manual page is not gzipped")
endif()

execute_process(COMMAND id -u OUTPUT_VARIABLE Uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT Uid STREQUAL "0")
  message(STATUS "not root: the packages were checked but not installed into this system")
  file(REMOVE_RECURSE ${WORK_DIR})
  return()
endif()

# Installed into this system. One run at a time on the machine, whatever its build folder, and
# never over packages someone else installed.
file(LOCK /var/lock/quorel-package-test.lock GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE Locked)
if(NOT Locked EQUAL 0)
  fail("another run of this test holds /var/lock/quorel-package-test.lock: ${Locked}")
endif()
foreach(Name IN LISTS Names)
  execute_process(COMMAND dpkg-query -W -f=\${Status} ${Name} OUTPUT_VARIABLE Status ERROR_QUIET)
  if(Status MATCHES "installed")
    message(STATUS "${Name} is installed on this system already: the packages were checked "
                   "but not installed; remove it to run this part")
    file(REMOVE_RECURSE ${WORK_DIR})
    return()
  endif()
endforeach()
set(PURGE_ON_FAILURE ${Names})
run(WHAT "apt-get install of the three packages" OUTPUT AptOut
    COMMAND ${CMAKE_COMMAND} -E env DEBIAN_FRONTEND=noninteractive
            apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends
            ${Deb_${Runtime}} ${Deb_libquorel-dev} ${Deb_quorel})
foreach(Name IN LISTS Names)
  run(WHAT "dpkg -s ${Name}" OUTPUT Status COMMAND dpkg -s ${Name})
  if(NOT Status MATCHES "Status: install ok installed")
    fail("${Name} is not installed:\n${Status}")
  endif()
endforeach()

# Used as the README says, with nothing set to find it: the tool, its manual and completion,
# and programs built both ways, linked against the installed shared library.
set(Clean ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=PKG_CONFIG_PATH
    --unset=CMAKE_PREFIX_PATH --unset=MANPATH)
run(WHAT "the installed tool" OUTPUT Version COMMAND ${Clean} /usr/bin/quorel --version)
if(NOT Version MATCHES "^quorel [0-9]")
  fail("the installed tool says: ${Version}")
endif()
run(WHAT "man quorel" OUTPUT Manual COMMAND ${Clean} MANWIDTH=100 man -P cat quorel)
if(NOT Manual MATCHES "export-ini FILE")
  fail("man quorel shows:\n${Manual}")
endif()
if(EXISTS /usr/share/bash-completion/bash_completion)
  run(WHAT "bash-completion loading the tool's completion" OUTPUT Loaded
      COMMAND bash -c ". /usr/share/bash-completion/bash_completion\n__load_completion quorel 2>/dev/null || _comp_load quorel\ncomplete -p quorel")
  if(NOT Loaded MATCHES "_quorel")
    fail("bash-completion does not find the tool's completion: ${Loaded}")
  endif()
endif()
set(Work ${WORK_DIR}/system)
run(WHAT "configuring the CMake consumer against the installed packages"
    COMMAND ${Clean} ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${Work}/cmake-build -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DREADME_SOURCE=${ReadmeSource})
run(WHAT "building the CMake consumer against the installed packages"
    COMMAND ${CMAKE_COMMAND} --build ${Work}/cmake-build)
run(WHAT "pkg-config of the installed packages" OUTPUT Flags
    COMMAND ${Clean} ${PKG_CONFIG} --cflags --libs quorel)
separate_arguments(FlagList UNIX_COMMAND "${Flags}")
run(WHAT "building the README's program with pkg-config (${Flags})"
    COMMAND ${CXX} -std=c++20 ${ReadmeSource} ${FlagList} -o ${Work}/pc-readme)
foreach(Program ${Work}/cmake-build/readme ${Work}/pc-readme ${Work}/cmake-build/consumer)
  run(WHAT "ldd ${Program}" OUTPUT Linked COMMAND ${Clean} ldd ${Program})
  if(NOT Linked MATCHES "libquorel\\.so\\.[0-9]+ => (/usr)?/lib/")
    fail("${Program} is not linked against the installed shared library:\n${Linked}")
  endif()
endforeach()
run_readme("installed, CMake" ${Work}/cmake-build/readme --unset=LD_LIBRARY_PATH)
run_readme("installed, pkg-config" ${Work}/pc-readme --unset=LD_LIBRARY_PATH)
run(WHAT "the CMake consumer against the installed packages"
    COMMAND ${Clean} ${Work}/cmake-build/consumer ${Work}/system.quorel)

# Removed, and nothing of them left.
run(WHAT "apt-get purge of the three packages"
    COMMAND ${CMAKE_COMMAND} -E env DEBIAN_FRONTEND=noninteractive
            apt-get -o DPkg::Lock::Timeout=600 purge -y -qq ${Names})
set(PURGE_ON_FAILURE "")
foreach(Name IN LISTS Names)
  execute_process(COMMAND dpkg-query -W -f=\${Status} ${Name} OUTPUT_VARIABLE Status ERROR_QUIET)
  if(Status MATCHES "installed")
    fail("${Name} is still installed: ${Status}")
  endif()
  file(GLOB_RECURSE Held LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/unpacked/${Name}
       ${WORK_DIR}/unpacked/${Name}/*)
  foreach(Path IN LISTS Held)
    if(EXISTS /${Path} OR IS_SYMLINK /${Path})
      fail("/${Path} of ${Name} is still there after its removal")
    endif()
  endforeach()
endforeach()
file(LOCK /var/lock/quorel-package-test.lock RELEASE)

file(REMOVE_RECURSE ${WORK_DIR})
