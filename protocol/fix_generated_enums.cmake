# Gives the generated enumerations a fixed underlying type. Without one, a value outside the named
# range (which the appliance may send and the records must keep) is undefined behaviour to hold.
file(READ ${HEADER} text)
string(REPLACE "  enum type {" "  enum type : int {" text "${text}")
file(WRITE ${HEADER} "${text}")
