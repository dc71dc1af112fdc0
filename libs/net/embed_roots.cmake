# Writes OUT: a source file holding every root certificate of Debian's ca-certificates
# package (the files it ships, not the machine's generated bundle, which may carry local
# additions) as one PEM text. Run at build time by the link transport.
file(GLOB certs "${ROOTS_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install Debian's ca-certificates")
endif()
set(body "")
foreach(cert ${certs})
  file(READ "${cert}" pem)
  string(APPEND body "R\"hvpem(${pem})hvpem\"\n")
endforeach()
file(WRITE "${OUT}.new"
  "// Made at build time from ${ROOTS_DIR} (${count} certificates). Do not edit.\n"
  "#include \"hv/net/roots.hpp\"\n\n"
  "namespace hv::net {\n\n"
  "std::string_view builtin_roots_pem() {\n"
  "    static constexpr char pem[] =\n${body};\n"
  "    return {pem, sizeof pem - 1};\n"
  "}\n\n"
  "std::size_t builtin_root_count() { return ${count}; }\n\n"
  "}  // namespace hv::net\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
