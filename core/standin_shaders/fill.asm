// The stand-in's compute program, for workgroups of 64 x 1 x 1 dispatched 1 x 64 x 1: invocation
// x of workgroup y stores the RGBA8 texel (4x, 4y, 0, 255) as word 64 y + x of storage buffer 0.
S2R.Bits(20,8)=0x21 R0
S2R.Bits(20,8)=0x26 R1
SHL R2, R1, 6
IADD R2, R2, R0
SHL R2, R2, 2
SHL R3, R0, 2
SHL R4, R1, 10
IADD R3, R3, R4
MOV32I R5, 0xFF000000
IADD R3, R3, R5
MOV R20, c[0][0x310]
MOV R21, c[0][0x314]
IADD R20, R20, R2
STG.E.Bits(48,3)=4 R3, R20
EXIT
