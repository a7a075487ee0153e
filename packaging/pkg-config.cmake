# Writes lumivert.pc at install time, when the prefix is known (cmake --install --prefix, or the
# packages' /usr): the prefix as a plain absolute path, and the library and header folders as
# ${prefix}/... below it, or as plain absolute paths where they are outside it, with no "..",
# "//" or trailing "/" for pkg-config to hand on to compilers. Included by install(CODE) with
# lumivert_pc_in, lumivert_pc_out, lumivert_libdir, lumivert_includedir and PROJECT_VERSION set.

get_filename_component(lumivert_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# The folder as the .pc file names it; its plain absolute path in <absolute>.
function(lumivert_pc_folder folder variable absolute)
  if(IS_ABSOLUTE "${folder}")
    get_filename_component(full "${folder}" ABSOLUTE)
  elseif(lumivert_prefix STREQUAL "/")
    # "//" at the start of a path stays: it is a network path to CMake.
    get_filename_component(full "/${folder}" ABSOLUTE)
  else()
    get_filename_component(full "${lumivert_prefix}/${folder}" ABSOLUTE)
  endif()
  set(${absolute} "${full}" PARENT_SCOPE)
  string(LENGTH "${lumivert_prefix}/" below_length)
  string(SUBSTRING "${full}" 0 ${below_length} head)
  if(NOT lumivert_prefix STREQUAL "/" AND head STREQUAL "${lumivert_prefix}/")
    string(SUBSTRING "${full}" ${below_length} -1 rest)
    set(${variable} "\${prefix}/${rest}" PARENT_SCOPE)
  else()
    set(${variable} "${full}" PARENT_SCOPE)
  endif()
endfunction()

set(LUMIVERT_PC_PREFIX "${lumivert_prefix}")
lumivert_pc_folder("${lumivert_libdir}" LUMIVERT_PC_LIBDIR lumivert_full_libdir)
lumivert_pc_folder("${lumivert_includedir}" LUMIVERT_PC_INCLUDEDIR lumivert_full_includedir)
configure_file("${lumivert_pc_in}" "${lumivert_pc_out}" @ONLY)
file(INSTALL DESTINATION "${lumivert_full_libdir}/pkgconfig" TYPE FILE FILES "${lumivert_pc_out}")
