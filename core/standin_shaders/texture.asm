// The stand-in's texture program: texture slot 0, a 2D texture, sampled at varying 1 into colour
// target 0 (its four components).
.header fragment
.headerword 6, 0xAAAA
.headerword 18, 0x0F
IPA.Offset=0x7C R8, RZ, RZ, RZ
MUFU.Bits(20,4)=4 R8, R8
IPA.Offset=0x90.Mode=1 R0, RZ, R8, RZ
IPA.Offset=0x94.Mode=1 R1, RZ, R8, RZ
TEXS.Bits(53,4)=1.Bits(50,3)=4.Bits(36,13)=90 R0, R2, R0, R1
EXIT
