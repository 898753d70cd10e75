export const underscore = 3;
