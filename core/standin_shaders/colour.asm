// The stand-in's colour program: varying 0 into colour target 0.
.header fragment
.headerword 6, 0xAAAA
.headerword 18, 0x0F
IPA.Offset=0x7C R8, RZ, RZ, RZ
MUFU.Bits(20,4)=4 R8, R8
IPA.Offset=0x80.Mode=1 R0, RZ, R8, RZ
IPA.Offset=0x84.Mode=1 R1, RZ, R8, RZ
IPA.Offset=0x88.Mode=1 R2, RZ, R8, RZ
IPA.Offset=0x8C.Mode=1 R3, RZ, R8, RZ
EXIT
