// The stand-in's vertex program: the position from attribute 0, attribute 1 (the colour) to
// varying 0 and attribute 2 (the texture coordinates) to varying 1.
.header vertex
ALD.Offset=0x80.Size=3 R0, RZ
ALD.Offset=0x90.Size=3 R4, RZ
ALD.Offset=0xA0.Size=1 R8, RZ
AST.Offset=0x70.Size=3 R0, RZ, RZ
AST.Offset=0x80.Size=3 R4, RZ, RZ
AST.Offset=0x90.Size=1 R8, RZ, RZ
EXIT
