# Code signing of the programs the build makes.
#
# The build signs with a development identity that it makes once in its own folder
# (${VEMTO_SIGNING_DIR}: the signer's key, its certificate and chain; never in the sources) and
# from which it generates vemto_signing_identity.h: the signer name rules and the pinned
# certificate table that the programs' signature checks compare against. An administrator signs
# with their own key by `./dev sign` (see the dev script), and installs their certificate in the
# machine's "VemtoLumBrixRoot" store, which the programs trust as signers too.
set(VEMTO_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(VEMTO_SIGNING_HEADER ${VEMTO_SIGNING_DIR}/vemto_signing_identity.h)
set(VEMTO_DEV_SIGNER_KEY ${VEMTO_SIGNING_DIR}/dev_signer.key)
set(VEMTO_DEV_SIGNER_CERT ${VEMTO_SIGNING_DIR}/dev_signer.pem)
set(VEMTO_DEV_SIGNER_CHAIN ${VEMTO_SIGNING_DIR}/dev_chain.pem)

# The maker's names as the signer rules compare them: three forms of the company name and the
# names of four code-signing CAs (rule 1: companies 1-2 with CAs 1-2; rule 2: company 3 with CAs
# 3-4). The development signer is named by the first company form and issued by the second CA.
set(VEMTO_SIGNER_COMPANY_NAMES "Vemto Networks, Inc.;Vemto Networks Inc.;Vemto Networks Ltd."
    CACHE STRING "Three forms of the signer's company name")
set(VEMTO_SIGNER_CA_NAMES
    "Vemto Networks EV Code Signing CA;Vemto Networks Code Signing CA;Vemto Networks Code Signing CA 2;Vemto Networks Code Signing CA 2 G2"
    CACHE STRING "Names of the four code-signing CAs of the signer rules")

function(vemto_signing_identity)
  set(args dev-identity --dir ${VEMTO_SIGNING_DIR})
  foreach(name IN LISTS VEMTO_SIGNER_COMPANY_NAMES)
    list(APPEND args --company "${name}")
  endforeach()
  foreach(name IN LISTS VEMTO_SIGNER_CA_NAMES)
    list(APPEND args --ca "${name}")
  endforeach()
  add_custom_command(
    OUTPUT ${VEMTO_SIGNING_HEADER} ${VEMTO_DEV_SIGNER_KEY} ${VEMTO_DEV_SIGNER_CERT} ${VEMTO_DEV_SIGNER_CHAIN}
    COMMAND vemto_signtool ${args}
    DEPENDS vemto_signtool
    COMMENT "Development signing identity"
    VERBATIM)
  add_custom_target(vemto_signing_identity DEPENDS ${VEMTO_SIGNING_HEADER})
endfunction()

# Signs an executable target after each link with the development identity; the program name
# in the signature is the target's name.
function(vemto_sign target)
  add_dependencies(${target} vemto_signing_identity)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND vemto_signtool sign --key ${VEMTO_DEV_SIGNER_KEY} --cert ${VEMTO_DEV_SIGNER_CERT}
            --chain ${VEMTO_DEV_SIGNER_CHAIN} --name ${target} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
